#pragma once

#include <filesystem>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/bytes.hpp"

namespace kesto::testing {

// A GOST R 34.10-2012 (256-bit) key with a self-signed certificate, made with the openssl
// command and its GOST engine, that signs detached CMS the way a signing device must: the
// contentType, messageDigest and signingCertificateV2 attributes and nothing else.
class GostSigner {
public:
    explicit GostSigner(const std::filesystem::path& directory, const std::string& name);
    ~GostSigner();
    GostSigner(const GostSigner&) = delete;
    GostSigner& operator=(const GostSigner&) = delete;

    const Bytes& certificate() const noexcept { return certificate_; }
    // Shapes a signing device must not deliver, for checking the checker.
    enum class Flaw {
        none,
        signingTime,    // keeps the signingTime attribute OpenSSL adds
        foreignCertHash // signingCertificateV2 names another certificate
    };
    [[nodiscard]] Bytes sign(const Bytes& document, Flaw flaw = Flaw::none) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* x509_ = nullptr;
    Bytes certificate_;
};

} // namespace kesto::testing
