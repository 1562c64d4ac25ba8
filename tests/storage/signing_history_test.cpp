#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using kesto::testing::TemporaryDirectory;

namespace {

namespace fs = std::filesystem;

HistoryEntry receivedLine(const Uuid& id, Date at = now()) {
    return HistoryEntry{.jobId = id,
                        .sha256 = std::string(64, 'a'),
                        .size = 42,
                        .documentKind = "Invoice",
                        .receivedAt = at,
                        .outcome = HistoryOutcome::received};
}

HistoryEntry deliveredLine(const Uuid& id, bool failed) {
    return HistoryEntry{.jobId = id,
                        .deliveredAt = now(),
                        .outcome = failed ? HistoryOutcome::failed : HistoryOutcome::signed_};
}

std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void appendRaw(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

struct Warnings {
    std::vector<std::string> seen;
    HistoryWarning sink() {
        return [this](const std::string& text) { seen.push_back(text); };
    }
};

class SigningHistoryTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    fs::path directory = temporary.path() / "history";
    SigningHistory history{directory};
};

TEST_F(SigningHistoryTest, NoFolderYetIsAnEmptyHistory) {
    Warnings warnings;
    const auto contents = history.read(warnings.sink());
    EXPECT_TRUE(contents.entries.empty());
    EXPECT_TRUE(contents.unreadable.empty());
    EXPECT_EQ(contents.skippedLines, 0u);
    EXPECT_TRUE(warnings.seen.empty());
}

TEST_F(SigningHistoryTest, AJobsLinesReadAsOneEntryAndAFailureWithoutCodeAsInterrupted) {
    const auto signedJob = Uuid::random();
    const auto failedJob = Uuid::random();
    const auto interruptedJob = Uuid::random();
    history.append(receivedLine(signedJob, now() - std::chrono::minutes(3)));
    history.append(receivedLine(failedJob, now() - std::chrono::minutes(2)));
    history.append(
        HistoryEntry{.jobId = signedJob, .signedAt = now(), .outcome = HistoryOutcome::signed_});
    history.append(HistoryEntry{.jobId = failedJob,
                                .failedAt = now(),
                                .outcome = HistoryOutcome::failed,
                                .failure = "TOKEN_PIN_REJECTED"});
    history.append(HistoryEntry{
        .jobId = failedJob, .pausedAt = now(), .outcome = HistoryOutcome::received, .pause = "A"});
    history.append(HistoryEntry{
        .jobId = failedJob, .pausedAt = now(), .outcome = HistoryOutcome::received, .pause = "B"});
    history.append(deliveredLine(failedJob, true));
    history.append(deliveredLine(signedJob, false));
    history.append(deliveredLine(interruptedJob, true));

    const auto entries = history.read().entries;
    ASSERT_EQ(entries.size(), 3u);
    // Newest first, by when each job reached the computer.
    EXPECT_EQ(entries[0].jobId, interruptedJob);
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::interrupted);
    EXPECT_EQ(entries[1].jobId, failedJob);
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::failed);
    EXPECT_EQ(entries[1].failure, "TOKEN_PIN_REJECTED");
    EXPECT_EQ(entries[1].pause, "A");
    EXPECT_EQ(entries[2].jobId, signedJob);
    EXPECT_EQ(entries[2].outcome, HistoryOutcome::signed_);
    EXPECT_TRUE(entries[2].signedAt && entries[2].deliveredAt && entries[2].receivedAt);
    EXPECT_EQ(entries[2].size, 42u);
}

// A kill in the middle of a write leaves part of a line without its newline.
TEST_F(SigningHistoryTest, ATornLastLineIsSkippedAndCutBeforeTheNextAppend) {
    const auto first = Uuid::random();
    const auto second = Uuid::random();
    history.append(receivedLine(first));
    const auto whole = toJSON(receivedLine(second)).dump();
    appendRaw(history.current(), whole.substr(0, whole.size() / 2));

    Warnings reading;
    auto entries = history.read(reading.sink()).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].jobId, first);
    ASSERT_EQ(reading.seen.size(), 1u);
    EXPECT_NE(reading.seen[0].find("оборванная"), std::string::npos);

    Warnings writing;
    history.append(deliveredLine(second, false), writing.sink());
    EXPECT_EQ(writing.seen.size(), 1u);
    Warnings again;
    entries = history.read(again.sink()).entries;
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(again.seen.empty());
    const auto text = textOf(history.current());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// Whatever the damage, every readable line is shown, the damage is counted or named, and no
// file is moved or replaced by the next append.
TEST_F(SigningHistoryTest, DamageIsCountedOrNamedAndNeverCostsAReadableLine) {
    const auto line = [](const HistoryEntry& entry) { return toJSON(entry).dump() + "\n"; };
    const auto first = Uuid::random();
    const auto second = Uuid::random();
    const std::string binary("\x7f"
                             "ELF\0\0binary\n",
                             13);
    struct Case {
        const char* label;
        std::function<void(const fs::path& directory)> arrange;
        std::size_t entries;
        std::size_t skipped;
        std::size_t unreadable;
    };
    const std::vector<Case> cases{
        {"damaged first line",
         [&](const fs::path& folder) {
             appendRaw(folder / "history.jsonl", binary + line(receivedLine(first)));
         },
         1, 1, 0},
        {"damaged middle lines",
         [&](const fs::path& folder) {
             appendRaw(folder / "history.jsonl",
                       line(receivedLine(first)) +
                           "{\"jobId\": \"not-a-uuid\", \"outcome\": \"signed\"}\n"
                           "{\"jobId\": \"" +
                           first.lower() + "\"}\n\x01\x02\xff\n" + line(receivedLine(second)));
         },
         2, 3, 0},
        {"an outcome of a newer version",
         [&](const fs::path& folder) {
             appendRaw(folder / "history.jsonl",
                       line(receivedLine(first)) + "{\"jobId\": \"" + first.lower() +
                           "\", \"outcome\": \"notarised\", \"notarisedAt\": \"x\", "
                           "\"deliveredAt\": \"2026-12-01T10:00:00Z\"}\n");
         },
         1, 0, 0},
        {"a file an older version set aside",
         [&](const fs::path& folder) {
             appendRaw(folder / "history.corrupt.jsonl", binary + line(receivedLine(first)));
             appendRaw(folder / "history.jsonl", line(deliveredLine(first, false)));
         },
         1, 1, 0},
        {"an unreadable file",
         [&](const fs::path& folder) {
             fs::create_directory(folder / "history.1.jsonl");
             appendRaw(folder / "history.jsonl", line(receivedLine(first)));
         },
         1, 0, 1},
    };
    for (const auto& c : cases) {
        TemporaryDirectory place;
        const auto folder = place.path() / "history";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        c.arrange(folder);
        std::map<fs::path, std::string> before;
        for (const auto& file : fs::directory_iterator(folder)) {
            if (file.is_regular_file()) {
                before[file.path()] = textOf(file.path());
            }
        }
        SigningHistory damaged(folder);
        auto contents = damaged.read();
        EXPECT_EQ(contents.entries.size(), c.entries) << c.label;
        EXPECT_EQ(contents.skippedLines, c.skipped) << c.label;
        ASSERT_EQ(contents.unreadable.size(), c.unreadable) << c.label;
        if (c.unreadable > 0) {
            EXPECT_NE(contents.unreadable[0].find("history.1.jsonl"), std::string::npos);
        }
        EXPECT_TRUE(std::any_of(contents.entries.begin(), contents.entries.end(),
                                [&](const auto& entry) { return entry.jobId == first; }))
            << c.label;

        damaged.append(receivedLine(Uuid::random()));
        for (const auto& [path, text] : before) {
            const bool current = path.filename() == "history.jsonl";
            EXPECT_TRUE(current ? textOf(path).starts_with(text) : textOf(path) == text)
                << c.label << ": " << path;
        }
        contents = damaged.read();
        EXPECT_EQ(contents.entries.size(), c.entries + 1) << c.label;
        EXPECT_EQ(contents.skippedLines, c.skipped) << c.label;
    }
}

TEST_F(SigningHistoryTest, AnOutcomeOfANewerVersionIsShownAsWrittenAndWrittenBackAlike) {
    const auto id = Uuid::random();
    history.append(receivedLine(id));
    appendRaw(history.current(), "{\"jobId\": \"" + id.lower() +
                                     "\", \"outcome\": \"notarised\", "
                                     "\"deliveredAt\": \"2026-12-01T10:00:00Z\"}\n");
    history.append(deliveredLine(id, false));
    const auto entries = history.read().entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::unknown);
    EXPECT_EQ(entries[0].unknownOutcome, "notarised");
    EXPECT_EQ(toJSON(entries[0]).at("outcome"), "notarised");
    EXPECT_EQ(entries[0].size, 42u);
}

TEST_F(SigningHistoryTest, ALineWithoutATimeIsNeverWritten) {
    EXPECT_THROW(history.append(HistoryEntry{.jobId = Uuid::random(),
                                             .outcome = HistoryOutcome::failed,
                                             .failure = "TOKEN_PIN_REJECTED"}),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(history.current()));
}

TEST_F(SigningHistoryTest, RotatesBySizeKeepingTheNewestFilesAndJoiningAJobAcrossThem) {
    const HistoryLimits limits{.fileBytes = 600, .keptFiles = 2};
    SigningHistory small(directory, limits);
    std::vector<Uuid> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(Uuid::random());
        small.append(receivedLine(ids.back(), now() - std::chrono::minutes(100 - i)));
    }
    // The last job's outcome lands in a file after its received line.
    for (int i = 0; i < 3; ++i) {
        small.append(receivedLine(Uuid::random(), now() - std::chrono::minutes(50)));
    }
    small.append(deliveredLine(ids.back(), false));

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        files.push_back(entry.path().filename().string());
        EXPECT_LT(fs::file_size(entry.path()), limits.fileBytes + 400);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"history.1.jsonl", "history.2.jsonl", "history.jsonl"}));
    const auto entries = small.read().entries;
    ASSERT_LT(entries.size(), 40u);
    ASSERT_GE(entries.size(), 4u);
    const auto last = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.jobId == ids.back(); });
    ASSERT_NE(last, entries.end());
    EXPECT_EQ(last->outcome, HistoryOutcome::signed_);
    EXPECT_TRUE(last->receivedAt.has_value());
    const auto oldest = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.jobId == ids.front(); });
    EXPECT_EQ(oldest, entries.end());
}

TEST_F(SigningHistoryTest, RotatesAFileStartedLongerAgoThanTheAgeLimit) {
    history.append(receivedLine(Uuid::random(), now() - std::chrono::hours(24 * 31)));
    history.append(receivedLine(Uuid::random()));
    EXPECT_TRUE(fs::exists(directory / "history.1.jsonl"));
    EXPECT_EQ(history.read().entries.size(), 2u);

    history.append(receivedLine(Uuid::random()));
    EXPECT_FALSE(fs::exists(directory / "history.2.jsonl"));
}

// A file that starts with a failure or a pause rotates by age as well, also one written by an
// older version whose failure and pause lines carried no time.
TEST_F(SigningHistoryTest, RotatesByAgeAFileThatStartsWithAFailureLine) {
    const auto old = now() - std::chrono::hours(24 * 40);
    const auto id = Uuid::random();
    const std::vector<std::string> starts{
        toJSON(HistoryEntry{.jobId = id,
                            .failedAt = old,
                            .outcome = HistoryOutcome::failed,
                            .failure = "TOKEN_PIN_REJECTED"})
                .dump() +
            "\n",
        "{\"jobId\": \"" + id.lower() +
            "\", \"outcome\": \"failed\", \"failure\": \"TOKEN_PIN_REJECTED\"}\n"
            "{\"jobId\": \"" +
            id.lower() + "\", \"outcome\": \"received\", \"pause\": \"TOKEN_PIN_REJECTED\"}\n" +
            toJSON(receivedLine(Uuid::random(), old)).dump() + "\n",
    };
    for (const auto& start : starts) {
        TemporaryDirectory place;
        SigningHistory aged(place.path() / "history");
        fs::create_directories(aged.directory());
        fs::permissions(aged.directory(), fs::perms::owner_all);
        appendRaw(aged.current(), start);
        aged.append(receivedLine(Uuid::random()));
        EXPECT_EQ(textOf(aged.directory() / "history.1.jsonl"), start);
        const auto current = textOf(aged.current());
        EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
    }
}

TEST_F(SigningHistoryTest, ClearRemovesEveryFile) {
    const HistoryLimits limits{.fileBytes = 300, .keptFiles = 2};
    SigningHistory small(directory, limits);
    for (int i = 0; i < 8; ++i) {
        small.append(receivedLine(Uuid::random()));
    }
    appendRaw(directory / "history.corrupt.jsonl", "left by an older version\n");
    ASSERT_TRUE(fs::exists(directory / "history.2.jsonl"));
    small.clear();
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_TRUE(small.read().entries.empty());
    EXPECT_NO_THROW(SigningHistory(temporary.path() / "never-made").clear());
}

TEST_F(SigningHistoryTest, AFolderThatIsALinkIsRefused) {
    fs::create_directories(temporary.path() / "elsewhere");
    fs::create_directory_symlink(temporary.path() / "elsewhere", directory);
    EXPECT_THROW(history.append(receivedLine(Uuid::random())), SignerFailure);
    EXPECT_TRUE(fs::is_empty(temporary.path() / "elsewhere"));
}

} // namespace
