#include "tests/server/loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kesto::testing {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::string ReceivedRequest::header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

LoopbackServer::LoopbackServer(const TestPKI& pki)
    : server_(pki.serverCertificateFile().c_str(), pki.serverKeyFile().c_str()) {
    if (!server_.is_valid()) {
        throw std::runtime_error("loopback server: TLS setup failed");
    }
    // Stalled handlers and kept-alive connections each hold a thread.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(64 * 1024 * 1024);
    reply(200, "{}");
    const auto route = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        handler(request, response);
    };
    server_.Post(".*", route);
    server_.Get(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("loopback server: cannot bind");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the accept loop runs.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
}

void LoopbackServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackServer::reply(int status, std::string body) {
    setHandler([status, body](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, "application/json");
    });
}

std::string LoopbackServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> LoopbackServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool LoopbackServer::waitForRequests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return received_.size() >= count; });
}

bool LoopbackServer::stalled(std::chrono::milliseconds longest) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, longest, [&] { return stopping_; });
}

bool LoopbackServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void LoopbackServer::record(const httplib::Request& request) {
    ReceivedRequest seen{request.method, request.path, {}, request.body, request.remote_port};
    for (const auto& [name, value] : request.headers) {
        const auto key = lower(name);
        // The server's own notes about the peer, not headers the client sent.
        if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
            key == "local_port") {
            continue;
        }
        seen.headers.emplace(key, value);
    }
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(seen));
    }
    changed_.notify_all();
}

} // namespace kesto::testing
