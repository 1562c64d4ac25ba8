#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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
                        .outcome = "received"};
}

HistoryEntry deliveredLine(const Uuid& id, bool failed) {
    return HistoryEntry{.jobId = id, .deliveredAt = now(), .outcome = failed ? "failed" : "signed"};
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
    EXPECT_TRUE(history.read(warnings.sink()).empty());
    EXPECT_TRUE(warnings.seen.empty());
}

TEST_F(SigningHistoryTest, AJobsLinesReadAsOneEntryAndAFailureWithoutCodeAsInterrupted) {
    const auto signedJob = Uuid::random();
    const auto failedJob = Uuid::random();
    const auto interruptedJob = Uuid::random();
    history.append(receivedLine(signedJob, now() - std::chrono::minutes(3)));
    history.append(receivedLine(failedJob, now() - std::chrono::minutes(2)));
    history.append(HistoryEntry{.jobId = signedJob, .signedAt = now(), .outcome = "signed"});
    history.append(
        HistoryEntry{.jobId = failedJob, .outcome = "failed", .failure = "TOKEN_PIN_REJECTED"});
    history.append(HistoryEntry{.jobId = failedJob, .outcome = "received", .pause = "A"});
    history.append(HistoryEntry{.jobId = failedJob, .outcome = "received", .pause = "B"});
    history.append(deliveredLine(failedJob, true));
    history.append(deliveredLine(signedJob, false));
    history.append(deliveredLine(interruptedJob, true));

    const auto entries = history.read();
    ASSERT_EQ(entries.size(), 3u);
    // Newest first, by when each job reached the computer.
    EXPECT_EQ(entries[0].jobId, interruptedJob);
    EXPECT_EQ(entries[0].outcome, "interrupted");
    EXPECT_EQ(entries[1].jobId, failedJob);
    EXPECT_EQ(entries[1].outcome, "failed");
    EXPECT_EQ(entries[1].failure, "TOKEN_PIN_REJECTED");
    EXPECT_EQ(entries[1].pause, "A");
    EXPECT_EQ(entries[2].jobId, signedJob);
    EXPECT_EQ(entries[2].outcome, "signed");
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
    auto entries = history.read(reading.sink());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].jobId, first);
    ASSERT_EQ(reading.seen.size(), 1u);
    EXPECT_NE(reading.seen[0].find("оборванная"), std::string::npos);

    Warnings writing;
    history.append(deliveredLine(second, false), writing.sink());
    EXPECT_EQ(writing.seen.size(), 1u);
    Warnings again;
    entries = history.read(again.sink());
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(again.seen.empty());
    const auto text = textOf(history.current());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(SigningHistoryTest, ADamagedLineInTheMiddleIsSkippedWithAWarning) {
    const auto first = Uuid::random();
    const auto second = Uuid::random();
    history.append(receivedLine(first));
    for (const auto* damaged : {"{\"jobId\": \"not-a-uuid\", \"outcome\": \"signed\"}\n",
                                "{\"outcome\": \"launched\"}\n", "\x01\x02\xff\n"}) {
        appendRaw(history.current(), damaged);
    }
    history.append(receivedLine(second));

    Warnings warnings;
    const auto entries = history.read(warnings.sink());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(warnings.seen.size(), 3u);
}

// A file that does not start with a history line is no history: it is kept aside for
// diagnosis and a new one begins, without failing the append.
TEST_F(SigningHistoryTest, ACorruptFileIsSetAsideAndANewOneBegins) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    const char raw[] = "\x7f"
                       "ELF\0\0binary\nnot json at all\n";
    const std::string garbage(raw, sizeof raw - 1);
    appendRaw(history.current(), garbage);

    Warnings reading;
    EXPECT_TRUE(history.read(reading.sink()).empty());
    EXPECT_EQ(reading.seen.size(), 2u);

    const auto id = Uuid::random();
    Warnings writing;
    ASSERT_NO_THROW(history.append(receivedLine(id), writing.sink()));
    EXPECT_EQ(writing.seen.size(), 1u);
    EXPECT_EQ(textOf(directory / "history.corrupt.jsonl"), garbage);
    const auto entries = history.read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].jobId, id);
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
    const auto entries = small.read();
    ASSERT_LT(entries.size(), 40u);
    ASSERT_GE(entries.size(), 4u);
    const auto last = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.jobId == ids.back(); });
    ASSERT_NE(last, entries.end());
    EXPECT_EQ(last->outcome, "signed");
    EXPECT_TRUE(last->receivedAt.has_value());
    const auto oldest = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.jobId == ids.front(); });
    EXPECT_EQ(oldest, entries.end());
}

TEST_F(SigningHistoryTest, RotatesAFileStartedLongerAgoThanTheAgeLimit) {
    history.append(receivedLine(Uuid::random(), now() - std::chrono::hours(24 * 31)));
    history.append(receivedLine(Uuid::random()));
    EXPECT_TRUE(fs::exists(directory / "history.1.jsonl"));
    EXPECT_EQ(history.read().size(), 2u);

    history.append(receivedLine(Uuid::random()));
    EXPECT_FALSE(fs::exists(directory / "history.2.jsonl"));
}

TEST_F(SigningHistoryTest, AFolderThatIsALinkIsRefused) {
    fs::create_directories(temporary.path() / "elsewhere");
    fs::create_directory_symlink(temporary.path() / "elsewhere", directory);
    EXPECT_THROW(history.append(receivedLine(Uuid::random())), SignerFailure);
    EXPECT_TRUE(fs::is_empty(temporary.path() / "elsewhere"));
}

} // namespace
