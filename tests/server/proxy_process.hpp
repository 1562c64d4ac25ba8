#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/types.h>

namespace kesto::testing {

// tinyproxy on a free loopback port, in the foreground, its log in a file of `directory`.
class ProxyProcess {
public:
    struct Options {
        std::string user; // with `password`: the proxy demands Basic authentication
        std::string password;
        int onlyPort = 0; // when set, tunnels to any other port are refused (403)
    };

    ProxyProcess(const std::filesystem::path& directory, const Options& options);
    explicit ProxyProcess(const std::filesystem::path& directory)
        : ProxyProcess(directory, Options{}) {}
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // How many tunnels the proxy was asked for to 127.0.0.1:`target`.
    [[nodiscard]] int tunnelsTo(int target) const;

    [[nodiscard]] static bool installed();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path log_;
};

// A loopback port nothing listens on.
[[nodiscard]] int closedPort();

// Serves one PAC file over plain HTTP on loopback, as an organisation's web server would.
class PacServer {
public:
    explicit PacServer(std::string script);
    ~PacServer();
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;

    [[nodiscard]] std::string url() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace kesto::testing
