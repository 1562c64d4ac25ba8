#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/server/test_pki.hpp"

namespace kesto::testing {

// What the server saw of one request.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    int remotePort = 0;

    // The value of a header, empty when it was not sent.
    [[nodiscard]] std::string header(const std::string& lowerName) const;
};

// An HTTPS server on 127.0.0.1 with a certificate of the test CA. Every request is recorded
// and then answered by the current handler (by default an empty JSON object).
class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit LoopbackServer(const TestPKI& pki);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void setHandler(Handler handler);
    // Replies with this status and body text.
    void reply(int status, std::string body);

    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::vector<ReceivedRequest> received() const;
    // Blocks until at least this many requests arrived (or a generous limit passed).
    bool waitForRequests(std::size_t count) const;

    // For handlers that stall: waits until the server shuts down or the time passes; true when
    // it is shutting down.
    bool stalled(std::chrono::milliseconds longest) const;
    [[nodiscard]] bool stopping() const;

private:
    void record(const httplib::Request& request);

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::vector<ReceivedRequest> received_;
    bool stopping_ = false;
};

} // namespace kesto::testing
