// The XDG autostart entry, on a temporary configuration folder.
#include <fstream>
#include <sstream>

#include "core/platform_text.hpp"
#include "tests/app/model_fixture.hpp"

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
