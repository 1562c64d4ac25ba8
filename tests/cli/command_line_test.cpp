#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "cli/command_line.hpp"
#include "cli/display.hpp"
#include "cli/doctor_report.hpp"
#include "cli/terminal.hpp"

using namespace kesto::cli;

namespace {

TEST(CommandLineTest, ChoosesBetweenTheWindowAndASubcommand) {
    struct Case {
        std::vector<const char*> argv;
        bool command;
    };
    const Case cases[] = {
        {{"kesto-signer"}, false},
        {{"kesto-signer", "--background"}, false},
        {{"kesto-signer", "-platform", "offscreen"}, false},
        {{"kesto-signer", "status"}, true},
        {{"kesto-signer", "--help"}, true},
        {{"kesto-signer", "-h"}, true},
        {{"kesto-signer", "--version"}, true},
        {{"kesto-signer", "conect"}, true}, // a mistyped command is a usage error, not the window
    };
    for (const auto& item : cases) {
        EXPECT_EQ(wantsCommand(static_cast<int>(item.argv.size()), item.argv.data()), item.command)
            << item.argv.back();
    }
}

TEST(CommandLineTest, ParsesEachCommandsOptionsAndRefusesOthers) {
    const auto status = parseCommandLine({"status", "--json"});
    EXPECT_EQ(status.command, Command::status);
    EXPECT_TRUE(status.json);
    const auto logout = parseCommandLine({"logout", "-y"});
    EXPECT_TRUE(logout.yes);
    const auto help = parseCommandLine({"help", "doctor"});
    EXPECT_EQ(help.command, Command::doctor);
    EXPECT_TRUE(help.help);

    const std::vector<std::vector<std::string>> refused{
        {"run", "--json"}, {"status", "--yes"}, {"connect", "now"}, {"sing"}};
    for (const auto& arguments : refused) {
        EXPECT_THROW((void)parseCommandLine(arguments), UsageError) << arguments.back();
    }
}

TEST(DisplayTest, ThePhoneShowsOnlyItsLastTwoDigits) {
    EXPECT_EQ(hiddenPhone("79991234567"), "+7 (***) ***-**-67");
    EXPECT_EQ(hiddenPhone(""), "***");
    EXPECT_EQ(hiddenPhone("not a phone"), "***");
}

// What the service, a certificate or a setting says reaches the terminal without anything that
// the terminal would act on.
TEST(DisplayTest, OutsideTextCannotDriveTheTerminal) {
    const std::string bad = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"ООО «Ромашка», CN=Иванов", "ООО «Ромашка», CN=Иванов"},
        {"a\x1b[2Jb", "a" + bad + "[2Jb"},                   // clear the screen
        {"\x1b]0;title\x07x", bad + "]0;title" + bad + "x"}, // retitle the window
        {"a\rb\x7f", "a" + bad + "b" + bad},                 // overwrite the line, DEL
        {"\xC2\x9B"
         "31m",
         bad + "31m"}, // C1 control sequence introducer
        {"a\xE2\x80\xAE"
         "b",
         "a" + bad + "b"}, // right-to-left override
        {"a\xFF\xC0\x80\xED\xA0\x80"
         "b",
         "a" + bad + bad + bad + bad + bad + bad + "b"},
        {"\xF0\x9F\x94\x91 \xE2", "\xF0\x9F\x94\x91 " + bad}, // a cut sequence at the end
        {"one\ttwo\nthree", "one two" + bad + "three"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(displayable(text), shown) << text;
    }
    EXPECT_EQ(displayable("one\ntwo", true), "one\ntwo");
}

TEST(DisplayTest, TheTerminalPrintsNoEscapeOfOutsideTextAndJSONOfAnyBytes) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        Terminal terminal(ends[0], ends[1]);
        terminal.print("Сервис: \x1b]0;pwned\x07готово");
        terminal.error("\x1b[2J");
        terminal.print(jsonOutput(kesto::Json{{"subject", "CN=\xFF\x1b"}}));
    }
    ::close(ends[1]);
    std::string written;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    const auto json = written.substr(written.find('{'));
    const auto parsed = kesto::Json::parse(json);
    EXPECT_EQ(parsed["subject"], "CN=\xEF\xBF\xBD\x1b");
}

TEST(DoctorReportTest, OneLinePerCheckWithTheAdviceAfterADash) {
    DoctorReport report;
    report.add({"csp.present", CheckState::ok, "КриптоПро CSP", "библиотека найдена", ""});
    report.add({"secret-store", CheckState::failed, "Хранилище паролей", "заблокировано",
                "Разблокируйте связку."});
    EXPECT_EQ(renderText(report), "ок        КриптоПро CSP: библиотека найдена\n"
                                  "ошибка    Хранилище паролей: заблокировано — Разблокируйте "
                                  "связку.\n");
    EXPECT_TRUE(report.failed());
    const auto json = renderJson(report);
    EXPECT_FALSE(json["ok"].get<bool>());
    EXPECT_EQ(json["checks"][1]["state"], "failed");
    EXPECT_FALSE(json["checks"][0].contains("advice"));
}

} // namespace
