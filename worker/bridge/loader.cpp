#include <atomic>
#include <mutex>
#include <string>

#include <dlfcn.h>

#include "core/settings.hpp"
#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/library_trust.hpp"

namespace kesto::bridge {
namespace {

std::mutex loadLock;
std::atomic<const API*> loaded{nullptr};

template <class Function> void resolve(void* library, const char* name, Function& entry) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        fail("CSP_RUNTIME_INCOMPATIBLE", 0);
    }
    entry = reinterpret_cast<Function>(symbol);
}

API load() {
    API result{};
    const CheckedLibrary library(settings::cspLibraryPath());
    switch (library.trust()) {
    case LibraryTrust::trusted:
        break;
    case LibraryTrust::missing:
        fail("CSP_NOT_INSTALLED", 0);
    default:
        fail("CSP_RUNTIME_UNTRUSTED", 0);
    }
    result.library = library.load();
    if (result.library == nullptr) {
        fail("CSP_RUNTIME_UNAVAILABLE", 0);
    }
    resolve(result.library, "GetLastError", result.GetLastError);
    resolve(result.library, "CertOpenStore", result.CertOpenStore);
    resolve(result.library, "CertCloseStore", result.CertCloseStore);
    resolve(result.library, "CertEnumCertificatesInStore", result.CertEnumCertificatesInStore);
    resolve(result.library, "CertFreeCertificateContext", result.CertFreeCertificateContext);
    resolve(result.library, "CertGetCertificateContextProperty",
            result.CertGetCertificateContextProperty);
    resolve(result.library, "CertFindCertificateInStore", result.CertFindCertificateInStore);
    resolve(result.library, "CertGetNameStringW", result.CertGetNameStringW);
    resolve(result.library, "CertGetCertificateChain", result.CertGetCertificateChain);
    resolve(result.library, "CertFreeCertificateChain", result.CertFreeCertificateChain);
    resolve(result.library, "CertVerifyCertificateChainPolicy",
            result.CertVerifyCertificateChainPolicy);
    resolve(result.library, "CryptAcquireCertificatePrivateKey",
            result.CryptAcquireCertificatePrivateKey);
    resolve(result.library, "CryptSetProvParam", result.CryptSetProvParam);
    resolve(result.library, "CryptReleaseContext", result.CryptReleaseContext);
    resolve(result.library, "CryptSignMessage", result.CryptSignMessage);
    resolve(result.library, "CryptVerifyDetachedMessageSignature",
            result.CryptVerifyDetachedMessageSignature);
    return result;
}

} // namespace

const API& api() {
    if (const API* ready = loaded.load(std::memory_order_acquire)) {
        return *ready;
    }
    std::lock_guard lock(loadLock);
    if (const API* ready = loaded.load(std::memory_order_relaxed)) {
        return *ready;
    }
    // Lives for the rest of the process, like the library it describes.
    const API* created = new API(load());
    loaded.store(created, std::memory_order_release);
    return *created;
}

} // namespace kesto::bridge
