#pragma once

#include <string>

#include "worker/bridge/api.hpp"

namespace kesto::bridge {

// The current user's "MY" store, read-only, open for one bridge call.
class Store {
public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] HCERTSTORE handle() const noexcept { return handle_; }

private:
    HCERTSTORE handle_ = nullptr;
};

// One certificate context (possibly null), released on destruction.
class Certificate {
public:
    explicit Certificate(PCCERT_CONTEXT context = nullptr) noexcept : context_(context) {}
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    [[nodiscard]] PCCERT_CONTEXT get() const noexcept { return context_; }
    // Gives up ownership, for a context the next enumeration call releases itself.
    PCCERT_CONTEXT release() noexcept;
    void reset(PCCERT_CONTEXT context) noexcept;

private:
    PCCERT_CONTEXT context_;
};

// A key provider acquired for a certificate; released only when the CSP says the caller must.
class Provider {
public:
    Provider() = default;
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    BOOL callerFree = 0;
};

// SHA-1 hash property of the certificate as 40 upper-case hex digits.
[[nodiscard]] std::string thumbprint(PCCERT_CONTEXT context);

// Key algorithm, validity period and chain; raises Failure when the certificate is unusable.
void validate(PCCERT_CONTEXT context);

// Seconds since 1970 of a FILETIME (100 ns units since 1601).
[[nodiscard]] double unixSeconds(const FILETIME& time) noexcept;

// The hash that belongs to a GOST key algorithm; null for any other key.
[[nodiscard]] const char* hashAlgorithmFor(const char* keyAlgorithm) noexcept;

} // namespace kesto::bridge
