#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace kesto {

// The CAs trusted besides the system's: every certificate of the development CA file. An
// unreadable file trusts nothing extra, so the TLS handshake with a development server fails as
// a network failure.
class ExtraTrust {
public:
    explicit ExtraTrust(const std::string& caFile);
    ~ExtraTrust();
    ExtraTrust(const ExtraTrust&) = delete;
    ExtraTrust& operator=(const ExtraTrust&) = delete;

    // Adds the certificates to every TLS context of `easy`'s next transfer; leaves OpenSSL's
    // error queue empty, so that no stale error is blamed on a later call on this thread.
    void apply(CURL* easy) const;

private:
    std::vector<X509*> certificates_;
};

} // namespace kesto
