#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace kesto {

// What the last TLS handshake of a handle showed of the server's certificates, for a failure
// that names the issuer and for the diagnosis.
struct TlsObservation {
    // The issuer of the certificate that could not be verified; empty when none failed.
    std::string failedIssuer;
    // Subject and issuer of each certificate the server sent, the server's own first.
    std::vector<std::pair<std::string, std::string>> presented;
    // The root the chain was verified up to, and whether it came from the organisation's file.
    std::string anchor;
    bool anchoredByOrganisation = false;

    // Set by ExtraTrust::apply for the handshake's callbacks.
    const class ExtraTrust* trust = nullptr;
};

// The CAs trusted besides OpenSSL's default store: the platform's own anchors where OpenSSL
// does not see them (the macOS Keychain), and every certificate of the organisation's CA file.
// A file that others may write, that cannot be read or that holds no certificate is refused:
// the client then makes no request at all.
class ExtraTrust {
public:
    // `named`: the file was asked for explicitly, so its absence is refused too.
    ExtraTrust(const std::string& caFile, bool named);
    ~ExtraTrust();
    ExtraTrust(const ExtraTrust&) = delete;
    ExtraTrust& operator=(const ExtraTrust&) = delete;

    // Why the organisation's file was refused, in Russian; nullopt when it was taken or absent.
    [[nodiscard]] const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    // Throws SignerFailure "CA_FILE_REFUSED" when the file was refused.
    void requireUsable() const;
    // The organisation's certificates taken from the file.
    [[nodiscard]] std::size_t organisationCount() const noexcept { return organisation_.size(); }

    // Adds the certificates to every TLS context of `easy`'s next transfer and records what the
    // handshake shows in `observation`, which must outlive the handle's connections. Leaves
    // OpenSSL's error queue empty, so that no stale error is blamed on a later call.
    void apply(CURL* easy, TlsObservation* observation) const;

    [[nodiscard]] const std::vector<X509*>& organisation() const noexcept { return organisation_; }
    [[nodiscard]] const std::vector<X509*>& platform() const noexcept { return platform_; }

private:
    std::vector<X509*> organisation_;
    std::vector<X509*> platform_;
    std::optional<std::string> refusal_;
};

// The platform's anchors that OpenSSL's default store lacks; owned by the caller. Empty where
// OpenSSL's store is the platform's own (Linux).
[[nodiscard]] std::vector<X509*> platformAnchors();

// "CN=…, O=…" of a name, UTF-8.
[[nodiscard]] std::string nameText(const X509_NAME* name);

} // namespace kesto
