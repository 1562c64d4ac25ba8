#pragma once

#include <string>
#include <thread>

#include "tests/server/test_pki.hpp"

namespace kesto::testing {

// A TLS listener on 127.0.0.1 that answers its first connection with fixed bytes, whatever
// was asked, and closes it: for replies no HTTP server would send.
class RawTLSServer {
public:
    RawTLSServer(const TestPKI& pki, std::string answer);
    ~RawTLSServer();
    RawTLSServer(const RawTLSServer&) = delete;
    RawTLSServer& operator=(const RawTLSServer&) = delete;

    [[nodiscard]] std::string origin() const;

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace kesto::testing
