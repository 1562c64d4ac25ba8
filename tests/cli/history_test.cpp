#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "app/history_rows.hpp"
#include "cli/command_line.hpp"
#include "cli/history_view.hpp"
#include "core/digest.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/isolated_home.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using namespace kesto::cli;

namespace {

TEST(HistoryCommandLineTest, TakesJsonAndADateAndRefusesWhatIsNoDate) {
    const auto plain = parseCommandLine({"history"});
    EXPECT_EQ(plain.command, Command::history);
    EXPECT_FALSE(plain.json);
    EXPECT_FALSE(plain.since);
    const auto both = parseCommandLine({"history", "--since", "2026-12-01", "--json"});
    EXPECT_TRUE(both.json);
    EXPECT_EQ(both.since, "2026-12-01");
    EXPECT_EQ(parseCommandLine({"history", "--since=2026-12-01T10:00:00Z"}).since,
              "2026-12-01T10:00:00Z");
    // The form `history` prints.
    EXPECT_EQ(parseCommandLine({"history", "--since", "01.12.2026"}).since, "01.12.2026");
    const auto search = parseCommandLine({"history", "--sha256", "документ.xml",
                                          "--job=3F2C8A1E-5B7D-4C21-9E0A-1D2B3C4D5E6F", "--csv"});
    EXPECT_EQ(search.sha256File, "документ.xml");
    EXPECT_EQ(search.job, "3F2C8A1E-5B7D-4C21-9E0A-1D2B3C4D5E6F");
    EXPECT_TRUE(search.csv);
    const auto clear = parseCommandLine({"history", "--clear", "--yes"});
    EXPECT_TRUE(clear.clear && clear.yes);

    const std::vector<std::vector<std::string>> refused{{"history", "--since"},
                                                        {"history", "--since", "tomorrow"},
                                                        {"history", "--since=2026-2-1"},
                                                        {"history", "--since", "2026-02-30"},
                                                        {"history", "--yes"},
                                                        {"history", "--since", "31.02.2026"},
                                                        {"history", "--since", "1.12.2026"},
                                                        {"history", "--job", "42"},
                                                        {"history", "--sha256"},
                                                        {"history", "--json", "--csv"},
                                                        {"history", "--clear", "--json"},
                                                        {"status", "--since", "2026-12-01"}};
    for (const auto& arguments : refused) {
        EXPECT_THROW((void)parseCommandLine(arguments), UsageError) << arguments.back();
    }
}

TEST(HistoryCommandLineTest, ADayStartsAtLocalMidnight) {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    EXPECT_EQ(parseSince("2026-12-01"), parseInternetDate("2026-11-30T21:00:00Z"));
    EXPECT_EQ(parseSince("01.12.2026"), parseInternetDate("2026-11-30T21:00:00Z"));
    unsetenv("TZ");
    tzset();
}

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// kesto-signer with `home` as its home and data home: macOS keeps the support folder under the
// home, Linux under the data home, and neither may be the runner's own.
Output run(const std::filesystem::path& home, const std::string& arguments) {
    const auto errors = home / "stderr.txt";
    const std::string command = "LC_ALL=C.UTF-8 HOME='" + home.string() + "' XDG_DATA_HOME='" +
                                (home / "data").string() + "' '" KESTO_SIGNER_PATH "' " +
                                arguments + " 2>'" + errors.string() + "'";
    Output output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> chunk{};
    while (const auto count = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
        output.out.append(chunk.data(), count);
    }
    const int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    output.err.assign(std::istreambuf_iterator<char>(in), {});
    return output;
}

class HistoryCommandTest : public ::testing::Test {
protected:
    kesto::testing::TemporaryDirectory data;
    std::filesystem::path folder =
        historyDirectory(kesto::testing::isolatedSupportRoot(data.path()) / "KESTO Signer");
};

TEST_F(HistoryCommandTest, AnEmptyHistoryIsNoFailure) {
    const auto text = run(data.path(), "history");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "История подписей пуста.\n");
    const auto json = run(data.path(), "history --json");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(parseJSON(json.out), Json::array());
}

TEST_F(HistoryCommandTest, ListsJobsNewestFirstWithEveryMemberAndFiltersByDate) {
    SigningHistory history(folder);
    const auto old = Uuid::random();
    const auto recent = Uuid::random();
    const auto at = *parseInternetDate("2026-11-02T09:30:00Z");
    history.append(HistoryEntry{.jobId = old,
                                .sha256 = std::string(64, 'a'),
                                .size = 10,
                                .receivedAt = *parseInternetDate("2026-10-01T09:30:00Z"),
                                .outcome = HistoryOutcome::received});
    history.append(HistoryEntry{.jobId = recent,
                                .account = "+7 (***) ***-**-67",
                                .deviceId = "d",
                                .certificateSubject = "Иванов",
                                .certificateThumbprint = "AB",
                                .sha256 = std::string(64, 'b'),
                                .size = 2048,
                                .documentKind = "Invoice",
                                .receivedAt = at,
                                .outcome = HistoryOutcome::received});
    history.append(
        HistoryEntry{.jobId = recent, .signedAt = at, .outcome = HistoryOutcome::signed_});
    history.append(HistoryEntry{.jobId = old,
                                .deliveredAt = now(),
                                .outcome = HistoryOutcome::failed,
                                .failure = "TOKEN_PIN_REJECTED"});
    history.append(
        HistoryEntry{.jobId = recent, .deliveredAt = at, .outcome = HistoryOutcome::signed_});
    std::ofstream(history.current(), std::ios::app) << R"({"jobId":"torn)";

    const auto json = run(data.path(), "history --json");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.err.find("оборванная"), std::string::npos) << json.err;
    const auto list = parseJSON(json.out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["jobId"], recent.lower());
    EXPECT_EQ(list[0]["outcome"], "signed");
    EXPECT_EQ(list[0]["sha256"], std::string(64, 'b'));
    EXPECT_EQ(list[0]["size"], 2048);
    EXPECT_EQ(list[0]["documentKind"], "Invoice");
    EXPECT_EQ(list[0]["receivedAt"], "2026-11-02T09:30:00Z");
    EXPECT_EQ(list[0]["deliveredAt"], "2026-11-02T09:30:00Z");
    EXPECT_EQ(list[0]["certificate"], (Json{{"subject", "Иванов"}, {"thumbprint", "AB"}}));
    EXPECT_EQ(list[0]["failure"], nullptr);
    EXPECT_EQ(list[1]["outcome"], "failed");
    EXPECT_EQ(list[1]["failure"], "TOKEN_PIN_REJECTED");
    EXPECT_EQ(list[1]["documentKind"], nullptr);

    const auto since = run(data.path(), "history --since 2026-10-15");
    ASSERT_EQ(since.status, 0);
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 1) << since.out;
    EXPECT_NE(since.out.find("подписано  Invoice, 2,0 КБ  SHA-256 bbbbbbbbbbbbbbbb…  Иванов (AB)  "
                             "+7 (***) ***-**-67"),
              std::string::npos)
        << since.out;
    EXPECT_EQ(run(data.path(), "history --since 15.10.2026").out, since.out);
    const auto none = run(data.path(), "history --since 2026-12-01");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "С этой даты заданий не было.\n");
}

// What `history` shows and exits with for each kind of damage: readable jobs always, damage
// counted on standard error, and an unreadable file or folder an error, never "nothing signed".
TEST_F(HistoryCommandTest, DamageIsReportedAndAnUnreadableHistoryFails) {
    const auto job = Uuid::random();
    const auto line = toJSON(HistoryEntry{.jobId = job,
                                          .sha256 = std::string(64, 'e'),
                                          .receivedAt = now(),
                                          .outcome = HistoryOutcome::received})
                          .dump() +
                      "\n";
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path& folder)> arrange;
        int status;
        bool listed;
        std::string error;
    };
    const std::vector<Case> cases{
        {"damaged first line",
         [&](const auto& folder) {
             std::ofstream(folder / "history.jsonl") << "\x01garbage\n" << line;
         },
         0, true, "Пропущено повреждённых строк: 1."},
        {"unknown outcome",
         [&](const auto& folder) {
             std::ofstream(folder / "history.jsonl")
                 << line << R"({"jobId":")" << job.lower()
                 << R"(","outcome":"notarised","deliveredAt":"2026-12-01T10:00:00Z"})"
                 << "\n";
         },
         0, true, ""},
        {"set-aside file",
         [&](const auto& folder) {
             std::ofstream(folder / "history.corrupt.jsonl") << "{\n" << line;
         },
         0, true, "Пропущено повреждённых строк: 1."},
        {"unreadable file",
         [&](const auto& folder) {
             std::ofstream(folder / "history.jsonl") << line;
             std::filesystem::create_directory(folder / "history.2.jsonl");
         },
         1, true, "history.2.jsonl"},
        {"unreadable folder",
         [&](const auto& folder) {
             std::filesystem::remove(folder);
             std::ofstream(folder) << line;
         },
         1, false, "Не прочитано: "},
    };
    for (const auto& c : cases) {
        kesto::testing::TemporaryDirectory place;
        const auto history =
            historyDirectory(kesto::testing::isolatedSupportRoot(place.path()) / "KESTO Signer");
        std::filesystem::create_directories(history);
        c.arrange(history);
        const auto text = run(place.path(), "history");
        EXPECT_EQ(text.status, c.status) << c.label << text.err;
        EXPECT_EQ(text.out.find("пуста"), std::string::npos) << c.label;
        EXPECT_EQ(text.out.find(job.lower().substr(0, 8)) != std::string::npos ||
                      text.out.find("eeeeeeee") != std::string::npos,
                  c.listed)
            << c.label << text.out;
        EXPECT_NE(text.err.find(c.error), std::string::npos) << c.label << text.err;
        const auto json = run(place.path(), "history --json");
        EXPECT_EQ(json.status, c.status) << c.label;
        EXPECT_EQ(parseJSON(json.out).size(), c.listed ? 1u : 0u) << c.label;
        if (std::string(c.label) == "unknown outcome") {
            EXPECT_NE(text.out.find("notarised"), std::string::npos) << text.out;
            EXPECT_EQ(parseJSON(json.out)[0]["outcome"], "notarised");
        }
    }
}

TEST_F(HistoryCommandTest, FindsAJobByItsFileAndByItsIdAndExportsCsv) {
    const std::string document = "<Счёт номер=\"1\"/>";
    const auto digest = kesto::digest(Bytes(document.begin(), document.end()));
    const auto file = data.path() / "счёт.xml";
    std::ofstream(file) << document;
    SigningHistory history(folder);
    const auto wanted = Uuid::random();
    const auto other = Uuid::random();
    history.append(HistoryEntry{.jobId = wanted,
                                .account = "+7 (***) ***-**-67",
                                .certificateSubject = "Иванов; Иван \"Иванович\"",
                                .certificateThumbprint = "AB12",
                                .sha256 = digest,
                                .size = document.size(),
                                .documentKind = "Счёт",
                                .receivedAt = now() - std::chrono::minutes(5),
                                .outcome = HistoryOutcome::received});
    history.append(
        HistoryEntry{.jobId = wanted, .signedAt = now(), .outcome = HistoryOutcome::signed_});
    history.append(HistoryEntry{.jobId = other,
                                .sha256 = std::string(64, 'f'),
                                .receivedAt = now(),
                                .outcome = HistoryOutcome::received});

    for (const auto& query : {"history --json --sha256 '" + file.string() + "'",
                              "history --json --job " + wanted.upper()}) {
        const auto found = run(data.path(), query);
        ASSERT_EQ(found.status, 0) << query << found.err;
        const auto list = parseJSON(found.out);
        ASSERT_EQ(list.size(), 1u) << query;
        EXPECT_EQ(list[0]["jobId"], wanted.lower()) << query;
    }
    const auto none = run(data.path(), "history --job " + Uuid::random().lower());
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "Такого задания в истории нет.\n");
    EXPECT_EQ(run(data.path(), "history --sha256 '" + (data.path() / "нет").string() + "'").status,
              1);

    // Read back as a spreadsheet's import would: the columns, the quoting and the Cyrillic.
    const auto csv = data.path() / "history.csv";
    const auto exported = run(data.path(), "history --csv > '" + csv.string() + "'");
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto script = data.path() / "read.py";
    std::ofstream(script) << R"(import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'no byte order mark'
with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:
    print(json.dumps(list(csv.reader(f, delimiter=';')), ensure_ascii=False))
)";
    std::string read;
    FILE* python =
        ::popen(("python3 '" + script.string() + "' '" + csv.string() + "'").c_str(), "r");
    ASSERT_NE(python, nullptr);
    std::array<char, 4096> chunk{};
    while (const auto count = std::fread(chunk.data(), 1, chunk.size(), python)) {
        read.append(chunk.data(), count);
    }
    ASSERT_EQ(::pclose(python), 0) << read;
    const auto rows = parseJSON(read);
    ASSERT_EQ(rows.size(), 3u) << read;
    const auto column = [&](const std::string& name) {
        const auto& heading = rows[0];
        for (std::size_t i = 0; i < heading.size(); ++i) {
            if (heading[i] == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no column " << name;
        return std::size_t{0};
    };
    const auto& job = rows[2]; // oldest last
    EXPECT_EQ(rows[0].size(), job.size());
    EXPECT_EQ(job[column("Задание")], wanted.lower());
    EXPECT_EQ(job[column("SHA-256")], digest);
    EXPECT_EQ(job[column("Документ")], "Счёт");
    EXPECT_EQ(job[column("Результат")], "подписано");
    EXPECT_EQ(job[column("Владелец сертификата")], "Иванов; Иван \"Иванович\"");
    EXPECT_EQ(job[column("Отпечаток сертификата")], "AB12");
    EXPECT_EQ(job[column("Размер, байт")], std::to_string(document.size()));
    // A cell a spreadsheet would take for a formula stays text.
    EXPECT_EQ(job[column("Аккаунт")], "'+7 (***) ***-**-67");
}

TEST_F(HistoryCommandTest, ClearRemovesEveryFileOnlyWhenConfirmed) {
    SigningHistory history(folder, HistoryLimits{.fileBytes = 200});
    for (int i = 0; i < 5; ++i) {
        history.append(HistoryEntry{
            .jobId = Uuid::random(), .receivedAt = now(), .outcome = HistoryOutcome::received});
    }
    std::ofstream(folder / "history.corrupt.jsonl") << "{}\n";
    ASSERT_TRUE(std::filesystem::exists(folder / "history.1.jsonl"));
    // No terminal to ask: nothing is removed.
    const auto refused = run(data.path(), "history --clear < /dev/null");
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(std::filesystem::is_empty(folder));
    const auto cleared = run(data.path(), "history --clear --yes");
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "История подписей очищена.\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(run(data.path(), "history").out, "История подписей пуста.\n");
}

} // namespace
