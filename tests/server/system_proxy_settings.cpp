#include "tests/server/system_proxy_settings.hpp"

#include <cstdlib>
#include <fstream>

namespace kesto::testing {
namespace {

// Everything that steers libproxy: the desktop it believes it runs in and the proxy variables.
constexpr const char* steering[] = {"DESKTOP_SESSION",   "GNOME_DESKTOP_SESSION_ID",
                                    "KDE_FULL_SESSION",  "XDG_CURRENT_DESKTOP",
                                    "https_proxy",       "HTTPS_PROXY",
                                    "http_proxy",        "HTTP_PROXY",
                                    "all_proxy",         "ALL_PROXY",
                                    "no_proxy",          "NO_PROXY",
                                    "GSETTINGS_BACKEND", "XDG_CONFIG_HOME"};

} // namespace

SystemProxySettings::SystemProxySettings(std::filesystem::path directory)
    : directory_(std::move(directory)) {
    for (const char* name : steering) {
        const char* value = std::getenv(name);
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
}

SystemProxySettings::~SystemProxySettings() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void SystemProxySettings::set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void SystemProxySettings::environment(const std::string& httpsProxy) {
    set("https_proxy", httpsProxy);
}

void SystemProxySettings::gnome(const std::string& groups) {
    const auto folder = directory_ / "config" / "glib-2.0" / "settings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "keyfile") << groups;
    set("XDG_CONFIG_HOME", (directory_ / "config").string());
    set("GSETTINGS_BACKEND", "keyfile");
    set("DESKTOP_SESSION", "gnome");
}

void SystemProxySettings::gnomeManual(const std::string& host, int port) {
    // The default exceptions hold loopback, where the test's service is.
    gnome("[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/https]\nhost='" +
          host + "'\nport=" + std::to_string(port) + "\n");
}

void SystemProxySettings::gnomeAutomatic(const std::string& pacUrl) {
    gnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + pacUrl + "'\nignore-hosts=@as []\n");
}

} // namespace kesto::testing
