#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "cli/command_line.hpp"
#include "cli/history_view.hpp"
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

    const std::vector<std::vector<std::string>> refused{{"history", "--since"},
                                                        {"history", "--since", "tomorrow"},
                                                        {"history", "--since=2026-2-1"},
                                                        {"history", "--since", "2026-02-30"},
                                                        {"history", "--yes"},
                                                        {"status", "--since", "2026-12-01"}};
    for (const auto& arguments : refused) {
        EXPECT_THROW((void)parseCommandLine(arguments), UsageError) << arguments.back();
    }
}

TEST(HistoryCommandLineTest, ADayStartsAtLocalMidnight) {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    EXPECT_EQ(parseSince("2026-12-01"), parseInternetDate("2026-11-30T21:00:00Z"));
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
                                .outcome = "received"});
    history.append(HistoryEntry{.jobId = recent,
                                .account = "+7 (***) ***-**-67",
                                .deviceId = "d",
                                .certificateSubject = "Иванов",
                                .certificateThumbprint = "AB",
                                .sha256 = std::string(64, 'b'),
                                .size = 2048,
                                .documentKind = "Invoice",
                                .receivedAt = at,
                                .outcome = "received"});
    history.append(HistoryEntry{.jobId = recent, .signedAt = at, .outcome = "signed"});
    history.append(HistoryEntry{
        .jobId = old, .deliveredAt = now(), .outcome = "failed", .failure = "TOKEN_PIN_REJECTED"});
    history.append(HistoryEntry{.jobId = recent, .deliveredAt = at, .outcome = "signed"});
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
    EXPECT_NE(since.out.find("подписано  Invoice, 2.0 КБ  SHA-256 bbbbbbbbbbbbbbbb…"),
              std::string::npos)
        << since.out;
    const auto none = run(data.path(), "history --since 2026-12-01");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "С этой даты заданий не было.\n");
}

} // namespace
