#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/display.hpp"
#include "cli/doctor_report.hpp"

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
