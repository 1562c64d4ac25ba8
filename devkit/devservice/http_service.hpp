#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devkit/devservice/faults.hpp"
#include "devkit/devservice/service_state.hpp"
#include "devkit/devservice/tls_material.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace kesto::devservice {

// Receives one readable line per request.
using LogSink = std::function<void(const std::string&)>;

// The HTTPS front of the service on 127.0.0.1: the protocol's two endpoints, the control
// interface under "/dev/" and the web page at "/".
class DevService {
public:
    DevService(ServiceConfig config, const TlsMaterial& tls, LogSink log);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own; returns the
    // port. Throws std::runtime_error when the port cannot be bound.
    int start(int port);
    void stop();

    ServiceState& state() noexcept { return state_; }
    FaultTable& faults() noexcept { return faults_; }

private:
    void protocol(const std::string& endpoint, const httplib::Request& request,
                  httplib::Response& response);
    void routes();

    ServiceState state_;
    FaultTable faults_;
    LogSink log_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> listenerEnded_ = false;
};

} // namespace kesto::devservice
