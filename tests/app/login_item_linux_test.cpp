// The XDG autostart entry, on a temporary configuration folder.
#include <fstream>
#include <sstream>

#include "app/login_item_linux.hpp"
#include "core/platform_text.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ExecCase {
    const char* label;
    std::string executable;
    std::string exec; // the Exec line as written in the file
};

TEST(AutostartEntryTest, WritesTheEntryWithItsExactKeys) {
    testing::TemporaryDirectory config;
    const ExecCase cases[] = {
        {"plain", "/opt/kesto/kesto-signer", "Exec=\"/opt/kesto/kesto-signer\" --background"},
        {"spaces", "/home/user/My Apps/kesto signer",
         "Exec=\"/home/user/My Apps/kesto signer\" --background"},
        {"reserved", "/opt/a$b`c\"d\\e%f",
         "Exec=\"/opt/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e%%f\" --background"},
    };
    for (const auto& c : cases) {
        AutostartEntry entry(config.path(), "ru.kesto.signer", c.executable);
        EXPECT_FALSE(entry.registered());
        entry.registerItem();
        EXPECT_TRUE(entry.registered());
        EXPECT_EQ(entry.path(), config.path() / "autostart" / "ru.kesto.signer.desktop");
        EXPECT_EQ(read(entry.path()), "[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Version=1.0\n"
                                      "Name=KESTO Signer\n"
                                      "Comment=Фоновое подписание документов KESTO\n" +
                                          c.exec +
                                          "\n"
                                          "Terminal=false\n"
                                          "X-GNOME-Autostart-enabled=true\n")
            << c.label;
        // Written in place: no temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.path().parent_path()),
                                std::filesystem::directory_iterator()),
                  1)
            << c.label;
        entry.unregisterItem();
        EXPECT_FALSE(entry.registered());
        EXPECT_NO_THROW(entry.unregisterItem()) << "a missing entry is not a failure";
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct ExistingEntryCase {
    const char* label;
    std::optional<std::string> existing; // the file before; absent: none
    LoginItemState before;
    bool rewritten;
    bool enabledAfter; // when rewritten
};

// Registering at every start must not undo what the user chose in the desktop's settings.
TEST(AutostartEntryTest, RegisteringRespectsAnEntryAlreadyThere) {
    testing::TemporaryDirectory config;
    const AutostartEntry ours(config.path(), "ru.kesto.signer", "/opt/kesto/kesto-signer");
    const auto current = ours.contents();
    const auto renamed = replaced(current, "Name=KESTO Signer", "Name=Подпись KESTO");
    const auto hidden = current + "Hidden=true\n";
    const auto switchedOff =
        replaced(current, "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
    const auto moved = replaced(current, "/opt/kesto/kesto-signer", "/old/place/kesto-signer");
    const auto movedOff =
        replaced(switchedOff, "/opt/kesto/kesto-signer", "/old/place/kesto-signer");
    const ExistingEntryCase cases[] = {
        {"missing", std::nullopt, LoginItemState::missing, true, true},
        {"in place, edited by the user", renamed, LoginItemState::enabled, false, false},
        {"hidden", hidden, LoginItemState::disabled, false, false},
        {"switched off", switchedOff, LoginItemState::disabled, false, false},
        {"stale", moved, LoginItemState::stale, true, true},
        {"stale and switched off", movedOff, LoginItemState::disabled, true, false},
    };
    for (const auto& c : cases) {
        testing::TemporaryDirectory home;
        AutostartEntry entry(home.path(), "ru.kesto.signer", "/opt/kesto/kesto-signer");
        if (c.existing) {
            std::filesystem::create_directories(entry.path().parent_path());
            std::ofstream(entry.path()) << *c.existing;
        }
        EXPECT_EQ(entry.state(), c.before) << c.label;
        entry.registerItem();
        const auto expected = c.rewritten ? entry.contents(c.enabledAfter) : *c.existing;
        EXPECT_EQ(read(entry.path()), expected) << c.label;
        const auto after = !c.rewritten     ? c.before
                           : c.enabledAfter ? LoginItemState::enabled
                                            : LoginItemState::disabled;
        EXPECT_EQ(entry.state(), after) << c.label;
    }
}

// After an upgrade replaced the running file, /proc/self/exe names "<path> (deleted)".
TEST(AutostartEntryTest, TheEntryNamesTheInstalledExecutable) {
    testing::TemporaryDirectory folder;
    const auto installed = folder.path() / "kesto-signer";
    EXPECT_EQ(installedExecutable(installed), installed);
    const std::filesystem::path replacedFile = installed.string() + " (deleted)";
    EXPECT_EQ(installedExecutable(replacedFile), std::filesystem::path())
        << "nothing is installed there";
    std::ofstream(installed) << "new version";
    EXPECT_EQ(installedExecutable(replacedFile), installed);
}

TEST(AutostartEntryTest, AFolderThatCannotBeWrittenFailsTheRegistration) {
    testing::TemporaryDirectory config;
    std::ofstream(config.path() / "autostart") << "not a folder";
    AutostartEntry entry(config.path(), "ru.kesto.signer", "/opt/kesto/kesto-signer");
    EXPECT_ANY_THROW(entry.registerItem());
    EXPECT_FALSE(entry.registered());

    AutostartEntry relative(config.path() / "other", "ru.kesto.signer", "kesto-signer");
    EXPECT_ANY_THROW(relative.registerItem());
}

TEST(AutostartEntryTest, TheDefaultFolderFollowsXDGConfigHome) {
    testing::TemporaryDirectory config;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(AutostartEntry::defaultConfigHome(), config.path());
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    ::setenv("HOME", config.path().c_str(), 1);
    EXPECT_EQ(AutostartEntry::defaultConfigHome(), config.path() / ".config");
    if (saved != nullptr) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(ModelTest, AnAutostartEntryThatCannotBeWrittenGivesTheRegistrationNotice) {
    std::ofstream(directory.path() / "autostart") << "not a folder";
    loginItem = [this] {
        return std::make_unique<AutostartEntry>(directory.path(), "ru.kesto.signer",
                                                "/opt/kesto/kesto-signer");
    };
    build();
    auto connection = testConnection();
    connection.autoStart = true;
    vault->preset(connection);
    api->script("device_status", {Reply::blocked()});
    auto restoring = model->restore();
    spinUntil([&] { return !model->notice().empty(); }, "the notice");
    EXPECT_EQ(model->notice(), platformText().loginItemFailed);
    EXPECT_TRUE(model->noticeError());
    // The open status request must end before the model goes, or its frame is never resumed.
    run(model->shutdown());
    spinUntil([&] { return restoring.isReady(); }, "restore ended");
}

} // namespace
} // namespace kesto::test
