// Key containers: acquiring the key linked to a certificate, and entering its PIN.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "devkit/softcsp/soft_csp.hpp"

using namespace softcsp;

namespace {

std::mutex providersLock;
std::set<Provider*> providers; // every handle given out, so that stale handles are refused

// Looks the handle up by address before anything is read through it, so a number that was not
// given out, or was already forgotten, ends in badUid.
Provider& providerOf(HCRYPTPROV handle) {
    auto* provider = reinterpret_cast<Provider*>(handle);
    std::lock_guard lock(providersLock);
    if (providers.count(provider) == 0) {
        throw Error{badUid};
    }
    return *provider;
}

// Returns a key the caller owns. A missing file, unreadable PEM and a key that does not match the
// certificate all end in badKeyset.
EVP_PKEY* loadKey(const Certificate& certificate) {
    FILE* file = std::fopen(certificate.keyPath.c_str(), "re");
    if (file == nullptr) {
        throw Error{badKeyset};
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr || X509_check_private_key(certificate.x509, key) != 1) {
        // Also reached with a null key, which EVP_PKEY_free ignores.
        EVP_PKEY_free(key);
        throw Error{badKeyset};
    }
    return key;
}

constexpr DWORD acquireFlags = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG |
                               CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_NO_HEALING |
                               CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG |
                               CRYPT_ACQUIRE_NCRYPT_KEY_FLAGS_MASK;

// The PIN parameter the container takes: its setting, else the one of its key's kind.
DWORD pinParameterOf(const Settings& settings) {
    if (settings.pinParameter != 0) {
        return settings.pinParameter;
    }
    // Only AT_SIGNATURE selects the signature PIN; other key kinds take the exchange PIN.
    return settings.keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
}

} // namespace

namespace softcsp {

// Takes providersLock, which is not recursive, so it must not be called with that lock held.
// Erasing an unregistered address does nothing.
void forgetProvider(Provider* provider) noexcept {
    std::lock_guard lock(providersLock);
    providers.erase(provider);
}

} // namespace softcsp

// The order of checks decides which error a caller sees: context, flags, arguments, no linked key,
// then missing container. The prompt comes after them, so a call refused by one of these raises
// none.
SOFTCSP_EXPORT BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags,
                                                      void* parameters,
                                                      HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* handle,
                                                      DWORD* keySpec, BOOL* callerFree) {
    return guarded([&] {
        Certificate& certificate = certificateOf(context);
        if ((flags & ~acquireFlags) != 0) {
            throw Error{badFlags};
        }
        // Reserved unless it carries a window handle.
        if (handle == nullptr ||
            (parameters != nullptr && (flags & CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG) == 0)) {
            throw Error{invalidArgument};
        }
        if (certificate.keyPath.empty()) {
            throw Error{noKeyProperty};
        }
        if (certificate.settings.keyMissing) {
            throw Error{badKeyset};
        }
        // Opening a token's container without the silent flag may show the provider's window.
        if ((flags & CRYPT_ACQUIRE_SILENT_FLAG) == 0) {
            prompt("CryptAcquireCertificatePrivateKey", "acquired without the silent flag", false);
        }
        const bool cache = (flags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
        // A cached provider is reused as it is, including the PIN state CryptSetProvParam left in
        // it.
        Provider* provider = cache ? certificate.cached : nullptr;
        if (provider == nullptr) {
            auto fresh = std::make_unique<Provider>();
            ++liveProviders;
            fresh->key = loadKey(certificate);
            fresh->cached = cache;
            if (cache) {
                // Cached on the context: released when the last holder of the context lets go.
                fresh->certificate = &certificate;
                certificate.cached = fresh.get();
            } else {
                // An uncached handle takes its own reference to the certificate, which
                // CryptReleaseContext gives back. The cached one above takes none, since it would
                // keep its own certificate from ever reaching its last release.
                fresh->certificate = &certificateOf(handOut(certificate));
            }
            provider = fresh.release();
            // Registered only once complete, so a handle whose key failed to load is not accepted.
            std::lock_guard lock(providersLock);
            providers.insert(provider);
        }
        *handle = reinterpret_cast<HCRYPTPROV>(provider);
        if (keySpec != nullptr) {
            *keySpec = certificate.settings.keySpec;
        }
        // 0 tells the caller not to release the handle; CryptReleaseContext refuses a cached one.
        if (callerFree != nullptr) {
            *callerFree = cache ? 0 : 1;
        }
        return true;
    });
}

SOFTCSP_EXPORT BOOL CryptSetProvParam(HCRYPTPROV handle, DWORD parameter, const BYTE* data,
                                      DWORD flags) {
    return guarded([&] {
        Provider& provider = providerOf(handle);
        if (flags != 0) {
            throw Error{badFlags};
        }
        if (parameter != PP_SIGNATURE_PIN && parameter != PP_KEYEXCHANGE_PIN) {
            throw Error{badType};
        }
        if (data == nullptr) {
            throw Error{invalidArgument};
        }
        const Settings& settings = provider.certificate->settings;
        // The other kind's PIN names a key this container does not hold.
        if (parameter != pinParameterOf(settings)) {
            throw Error{badType};
        }
        // Tested before the PIN is compared, so even the right PIN does not unlock the container.
        if (settings.pinLocked) {
            throw Error{pinBlocked};
        }
        const char* pin = reinterpret_cast<const char*>(data);
        // In this mode the PIN is stored unchecked, and pinAccepted says only that one was
        // entered.
        if (settings.pinCheckedOnUse) {
            // Wipes the previous PIN in place first; assign alone could leave its bytes in memory.
            OPENSSL_cleanse(provider.enteredPin.data(), provider.enteredPin.size());
            provider.enteredPin.assign(pin);
            provider.pinAccepted = true;
            return true;
        }
        // Comparing lengths first keeps memcmp within both strings and refuses a mere prefix:
        // "123" against "1234" fails here.
        if (std::strlen(pin) != settings.pin.size() ||
            std::memcmp(pin, settings.pin.data(), settings.pin.size()) != 0) {
            // A wrong PIN also withdraws an earlier acceptance on the same handle.
            provider.pinAccepted = false;
            throw Error{wrongPin};
        }
        provider.pinAccepted = true;
        return true;
    });
}

SOFTCSP_EXPORT BOOL CryptReleaseContext(HCRYPTPROV handle, DWORD flags) {
    return guarded([&] {
        Provider& provider = providerOf(handle);
        if (flags != 0) {
            throw Error{badFlags};
        }
        if (provider.cached) {
            throw Error{invalidArgument}; // owned by its certificate context
        }
        // Taken before the delete, since the provider can no longer be read after it. The
        // certificate reference goes last, so the certificate outlives the provider that points to
        // it.
        PCCERT_CONTEXT context = &provider.certificate->block.context;
        delete &provider;
        releaseContext(context);
        return true;
    });
}
