#pragma once

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kesto::testing {

// A throw-away CA and a server certificate for 127.0.0.1 and localhost, made when a test
// starts; the CA, the server certificate and its key are also written as PEM into a private
// temporary folder, for the client and for servers that take files.
class TestPKI {
public:
    TestPKI();
    ~TestPKI();
    TestPKI(const TestPKI&) = delete;
    TestPKI& operator=(const TestPKI&) = delete;

    X509* serverCertificate() const noexcept { return serverCertificate_; }
    EVP_PKEY* serverKey() const noexcept { return serverKey_; }
    const std::filesystem::path& caFile() const noexcept { return caFile_; }
    const std::filesystem::path& serverCertificateFile() const noexcept {
        return serverCertificateFile_;
    }
    const std::filesystem::path& serverKeyFile() const noexcept { return serverKeyFile_; }

private:
    EVP_PKEY* caKey_ = nullptr;
    X509* caCertificate_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* serverCertificate_ = nullptr;
    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    std::filesystem::path serverCertificateFile_;
    std::filesystem::path serverKeyFile_;
};

} // namespace kesto::testing
