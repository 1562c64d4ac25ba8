#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.hpp"
#include "devkit/devservice/http_service.hpp"
#include "tests/devkit/gost_signer.hpp"

namespace httplib {
class SSLClient;
} // namespace httplib

namespace kesto::testing {

struct Answer {
    int status = 0; // 0: no HTTP reply at all
    Json body;
};

struct PairedDevice {
    std::string id;
    std::string token;
};

// One development service on a free loopback port with a clock the test moves, reached
// through real HTTPS that trusts only the service's own CA.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Answer post(const std::string& path, const Json& body, const std::string& bearer = {});
    Answer get(const std::string& path);
    Answer remove(const std::string& path);
    // A client of the service that trusts only its CA, for requests the helpers do not make.
    std::unique_ptr<httplib::SSLClient> client();
    Answer identity(const Json& body) { return post("/api/kesto-id/auth", body); }
    Answer remote(const Json& body, const std::string& bearer = {}) {
        return post("/api/remote-signing", body, bearer);
    }
    Answer device(const PairedDevice& device, const Json& body) {
        return remote(body, device.token);
    }

    // request_login and verify_login for the phone; returns {"login", "password"}.
    Json signIn(const std::string& phone);
    PairedDevice pair(const Json& identity, const GostSigner& signer) {
        return pair(identity, signer.certificate());
    }
    PairedDevice pair(const Json& identity, const Bytes& certificate);
    // Replaces the running service with one made from config_.
    void startService();
    // Enqueues the document for the device through the control interface; returns the job id.
    std::string enqueue(const PairedDevice& device, const Bytes& document, Json extra = {});
    void advance(double seconds) { *clock_ += std::chrono::duration<double>(seconds); }
    std::vector<std::string> logLines();

    // Made once for the whole run; a failure to make them fails every test that needs them.
    struct Material {
        Material();
        ~Material();
        std::filesystem::path directory;
        devservice::TlsMaterial tls;
        std::unique_ptr<GostSigner> signer;   // the paired device's key and certificate
        std::unique_ptr<GostSigner> stranger; // a key the service never registered
    };
    static const Material& material();

    devservice::TlsMaterial tls_;
    const GostSigner* signer_ = nullptr;
    const GostSigner* stranger_ = nullptr;

    devservice::ServiceConfig config_;
    std::shared_ptr<Date> clock_;
    std::unique_ptr<devservice::DevService> service_;
    int port_ = 0;

private:
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

} // namespace kesto::testing
