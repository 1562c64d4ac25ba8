#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kesto::testing {

// The proxy settings the system's resolver reads, private to one test: the environment, or
// GNOME's settings in GSettings' keyfile backend below the test's folder. Every variable it
// touches (and any desktop the test runs in) is restored when it ends.
class SystemProxySettings {
public:
    explicit SystemProxySettings(std::filesystem::path directory);
    ~SystemProxySettings();
    SystemProxySettings(const SystemProxySettings&) = delete;
    SystemProxySettings& operator=(const SystemProxySettings&) = delete;

    // A bare session: the proxy in https_proxy.
    void environment(const std::string& httpsProxy);
    // A GNOME session with a proxy set by hand.
    void gnomeManual(const std::string& host, int port);
    // A GNOME session whose settings name a PAC file.
    void gnomeAutomatic(const std::string& pacUrl);

private:
    void set(const char* name, const std::string& value);
    void gnome(const std::string& groups);

    std::filesystem::path directory_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace kesto::testing
