#include "worker/bridge/owners.hpp"

#include <cstring>
#include <ctime>

#include "worker/bridge/error_state.hpp"

namespace kesto::bridge {
namespace {

constexpr std::size_t thumbprintBytes = 20;
constexpr DWORD revocationTimeLimitMs = 10'000;

struct KeyAlgorithm {
    const char* key;
    const char* hash;
};

constexpr KeyAlgorithm gostAlgorithms[] = {
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"}, // 2012, 256-bit key: Streebog-256
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"}, // 2012, 512-bit key: Streebog-512
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},        // 2001 key: GOST R 34.11-94
};

} // namespace

Store::Store() {
    const API& library = api();
    handle_ =
        library.CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "MY");
    if (handle_ == nullptr) {
        fail("CERTIFICATE_STORE_UNAVAILABLE", library.GetLastError());
    }
}

Store::~Store() {
    api().CertCloseStore(handle_, 0);
}

Certificate::~Certificate() {
    reset(nullptr);
}

PCCERT_CONTEXT Certificate::release() noexcept {
    PCCERT_CONTEXT context = context_;
    context_ = nullptr;
    return context;
}

void Certificate::reset(PCCERT_CONTEXT context) noexcept {
    if (context_ != nullptr) {
        api().CertFreeCertificateContext(context_);
    }
    context_ = context;
}

Provider::~Provider() {
    if (handle != 0 && callerFree != 0) {
        api().CryptReleaseContext(handle, 0);
    }
}

double unixSeconds(const FILETIME& time) noexcept {
    const auto ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(ticks) / 10'000'000.0 - 11'644'473'600.0;
}

const char* hashAlgorithmFor(const char* keyAlgorithm) noexcept {
    for (const auto& algorithm : gostAlgorithms) {
        if (keyAlgorithm != nullptr && std::strcmp(keyAlgorithm, algorithm.key) == 0) {
            return algorithm.hash;
        }
    }
    return nullptr;
}

std::string thumbprint(PCCERT_CONTEXT context) {
    const API& library = api();
    BYTE hash[thumbprintBytes] = {};
    DWORD length = thumbprintBytes;
    if (!library.CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash,
                                                   &length)) {
        fail("CERTIFICATE_NOT_AVAILABLE", library.GetLastError());
    }
    if (length != thumbprintBytes) {
        fail("CERTIFICATE_NOT_AVAILABLE", 0);
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * thumbprintBytes);
    for (const BYTE byte : hash) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

void validate(PCCERT_CONTEXT context) {
    const API& library = api();
    const CERT_INFO& info = *context->pCertInfo;
    if (hashAlgorithmFor(info.SubjectPublicKeyInfo.Algorithm.pszObjId) == nullptr) {
        fail("ONLY_GOST_CERTIFICATES_SUPPORTED", 0);
    }
    const auto now = static_cast<double>(std::time(nullptr));
    if (!(unixSeconds(info.NotBefore) <= now && now < unixSeconds(info.NotAfter))) {
        fail("CERTIFICATE_EXPIRED", 0);
    }

    // A job builds the chain twice (sign, verify): the revocation checks of one build may take
    // this long in all, so that a slow revocation source ends in a chain failure well inside
    // the worker's time limit.
    CERT_CHAIN_PARA chainParameters{};
    chainParameters.cbSize = sizeof chainParameters;
    chainParameters.dwUrlRetrievalTimeout = revocationTimeLimitMs;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!library.CertGetCertificateChain(nullptr, context, nullptr, context->hCertStore,
                                         &chainParameters,
                                         CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                             CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                         nullptr, &chain) ||
        chain == nullptr) {
        fail("CERTIFICATE_CHAIN_NOT_VALID", library.GetLastError());
    }
    const DWORD chainError = chain->TrustStatus.dwErrorStatus;
    CERT_CHAIN_POLICY_PARA policyParameters{};
    policyParameters.cbSize = sizeof policyParameters;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    const bool checked = library.CertVerifyCertificateChainPolicy(
                             CERT_CHAIN_POLICY_BASE, chain, &policyParameters, &policyStatus) != 0;
    const DWORD policyError = checked ? policyStatus.dwError : library.GetLastError();
    library.CertFreeCertificateChain(chain);
    if (chainError != 0 || !checked || policyError != 0) {
        fail("CERTIFICATE_CHAIN_NOT_VALID", policyError != 0 ? policyError : chainError);
    }
}

} // namespace kesto::bridge
