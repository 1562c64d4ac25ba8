#include "tests/server/proxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

namespace kesto::testing {
namespace {

constexpr const char* tinyproxy = "/usr/bin/tinyproxy";

bool accepts(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

} // namespace

int closedPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socket);
        throw std::runtime_error("no free port");
    }
    ::close(socket);
    return ntohs(address.sin_port);
}

bool ProxyProcess::installed() {
    return ::access(tinyproxy, X_OK) == 0;
}

ProxyProcess::ProxyProcess(const std::filesystem::path& directory, const Options& options)
    : port_(closedPort()), log_(directory / "tinyproxy.log") {
    std::filesystem::create_directories(directory);
    const auto configuration = directory / "tinyproxy.conf";
    {
        std::ofstream file(configuration);
        file << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
             << "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
        if (!options.user.empty()) {
            file << "BasicAuth " << options.user << " " << options.password << "\n";
        }
        if (options.onlyPort != 0) {
            file << "ConnectPort " << options.onlyPort << "\n";
        }
        if (::getuid() == 0) { // tinyproxy will not stay root
            file << "User nobody\nGroup nogroup\n";
        }
    }
    // The log goes to an inherited descriptor: the dropped user need not reach the folder.
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A crashed test leaves no proxy behind (unless run as root: the switch to nobody clears
        // it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execl(tinyproxy, tinyproxy, "-d", "-c", configuration.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            throw std::runtime_error("tinyproxy did not start, see " + log_.string());
        }
        ::usleep(20'000);
    }
}

ProxyProcess::~ProxyProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

int ProxyProcess::tunnelsTo(int target) const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    const std::string needle = "CONNECT 127.0.0.1:" + std::to_string(target) + " ";
    int count = 0;
    const auto all = text.str();
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

struct PacServer::Server {
    httplib::Server http;
};

PacServer::PacServer(std::string script) : server_(std::make_unique<Server>()) {
    server_->http.Get("/proxy.pac", [script](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(script, "application/x-ns-proxy-autoconfig");
    });
    port_ = server_->http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] { server_->http.listen_after_bind(); });
    while (!server_->http.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PacServer::~PacServer() {
    server_->http.stop();
    thread_.join();
}

std::string PacServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac";
}

} // namespace kesto::testing
