// Internal model of the soft CSP: a store directory read into memory, reference-counted
// certificate contexts, key providers and the per-thread last error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "devkit/softcsp/cryptoapi.hpp"

#define SOFTCSP_EXPORT extern "C" __attribute__((visibility("default")))

// Talks on standard output and error under the noisy switch (noise.cpp).
extern "C" void softcsp_noise(const char* what);

namespace softcsp {

using namespace capi;
using Bytes = std::vector<std::uint8_t>;

// Native codes, as a CryptoAPI provider reports them.
inline constexpr DWORD errorFileNotFound = 0x00000002; // ERROR_FILE_NOT_FOUND
inline constexpr DWORD errorInvalidData = 0x0000000D;  // ERROR_INVALID_DATA
inline constexpr DWORD errorMoreData = 0x000000EA;     // ERROR_MORE_DATA
inline constexpr DWORD invalidArgument = 0x80070057;   // E_INVALIDARG
inline constexpr DWORD badUid = 0x80090001;            // NTE_BAD_UID
inline constexpr DWORD badSignature = 0x80090006;      // NTE_BAD_SIGNATURE
inline constexpr DWORD badAlgorithm = 0x80090008;      // NTE_BAD_ALGID
inline constexpr DWORD badFlags = 0x80090009;          // NTE_BAD_FLAGS
inline constexpr DWORD badType = 0x8009000A;           // NTE_BAD_TYPE
inline constexpr DWORD badKeyset = 0x80090016;         // NTE_BAD_KEYSET
inline constexpr DWORD providerFailed = 0x8009001D;    // NTE_PROVIDER_DLL_FAIL
inline constexpr DWORD silentContext = 0x80090022;     // NTE_SILENT_CONTEXT
inline constexpr DWORD hashValue = 0x80091007;         // CRYPT_E_HASH_VALUE
inline constexpr DWORD notFound = 0x80092004;          // CRYPT_E_NOT_FOUND
inline constexpr DWORD noKeyProperty = 0x8009200B;     // CRYPT_E_NO_KEY_PROPERTY
inline constexpr DWORD noSigner = 0x8009200E;          // CRYPT_E_NO_SIGNER
inline constexpr DWORD revoked = 0x80092010;           // CRYPT_E_REVOKED
inline constexpr DWORD revocationOffline = 0x80092013; // CRYPT_E_REVOCATION_OFFLINE
inline constexpr DWORD badTag = 0x8009310B;            // CRYPT_E_ASN1_BADTAG
inline constexpr DWORD certSignature = 0x80096004;     // TRUST_E_CERT_SIGNATURE
inline constexpr DWORD certExpired = 0x800B0101;       // CERT_E_EXPIRED
inline constexpr DWORD untrustedRoot = 0x800B0109;     // CERT_E_UNTRUSTEDROOT
inline constexpr DWORD chaining = 0x800B010A;          // CERT_E_CHAINING
inline constexpr DWORD wrongPin = 0x8010006B;          // SCARD_W_WRONG_CHV
inline constexpr DWORD pinBlocked = 0x8010006C;        // SCARD_W_CHV_BLOCKED
inline constexpr DWORD cancelledByUser = 0x8010006E;   // SCARD_W_CANCELLED_BY_USER

void setLastError(DWORD code) noexcept;

// Raised inside the library and turned into FALSE plus the last error at the exported edge.
struct Error {
    DWORD code;
};

// A key container's settings and the faults it injects (NAME.json).
struct Settings {
    std::string pin = "12345678";
    DWORD keySpec = AT_KEYEXCHANGE;
    DWORD pinParameter = 0;       // the PIN parameter accepted; 0: the one that belongs to keySpec
    bool pinCheckedOnUse = false; // a wrong PIN is found when the key is used, not when set
    bool pinLocked = false;       // every PIN is refused as blocked
    bool keyMissing = false;      // the container is linked, but the token holding it is absent
    unsigned delayMs = 0;         // slow token: each signature takes this long
    std::string chain;            // "untrusted", "revoked" or "offline"
    std::string signature; // "corrupt" (does not verify) or "signingTime" (breaks the profile)
    DWORD signError = 0;   // signing fails with this native code
    DWORD enumError = 0;   // enumeration reaching this certificate fails with this code
    unsigned revocationDelayMs = 0; // each revocation check of this certificate takes this long
};

// A call that would have to ask the user: logged to SOFTCSP_PROMPT_LOG, then refused with the
// code a silent caller gets, or with the code of a dismissed window.
[[noreturn]] void prompt(const char* function, const char* reason, bool silent);

struct Store;
struct Provider;
struct Certificate;

// The context handed out to callers; `owner` leads back to the certificate.
struct ContextBlock {
    CERT_CONTEXT context;
    Certificate* owner;
};

struct Certificate {
    ContextBlock block{};
    CERT_INFO info{};
    Store* store = nullptr;
    std::atomic<int> references{0};
    Bytes der;
    X509* x509 = nullptr;
    std::string keyPath; // empty: no linked key container
    std::string name;
    Settings settings;
    std::string keyOID;
    std::string signatureOID;
    std::array<std::uint8_t, 20> sha1{};
    Provider* cached = nullptr;

    Certificate(Bytes encoded, Store* owner);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
};

struct Store {
    std::atomic<int> references{1};
    std::string directory; // empty for a message's own store
    std::vector<std::unique_ptr<Certificate>> certificates;
};

struct Provider {
    Certificate* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    bool pinAccepted = false;
    std::string enteredPin; // kept when the container checks the PIN on use
    bool cached = false;
    ~Provider();
};

// Counts of what callers hold, for leak checks in tests.
extern std::atomic<long> liveStores;
extern std::atomic<long> liveContexts;
extern std::atomic<long> liveProviders;
extern std::atomic<long> liveChains;

void requireEngine();
void forgetProvider(Provider* provider) noexcept;
Store* openDirectory(const std::string& directory);
Store* storeOfCertificates(std::vector<Bytes> encoded);
void releaseStore(Store* store) noexcept;
PCCERT_CONTEXT handOut(Certificate& certificate) noexcept;
void releaseContext(PCCERT_CONTEXT context) noexcept;
Certificate& certificateOf(PCCERT_CONTEXT context);
Store& storeOf(HCERTSTORE handle);
Settings settingsFor(const Certificate& certificate);
std::string storeDirectory();

std::string hexOf(const std::uint8_t* data, std::size_t size, bool upper);
// The hash that belongs to a GOST key, empty for any other key.
std::string hashFor(const std::string& keyOID);

template <class Body> BOOL guarded(Body body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (const Error& error) {
        setLastError(error.code);
    } catch (...) {
        setLastError(providerFailed);
    }
    return 0;
}

} // namespace softcsp
