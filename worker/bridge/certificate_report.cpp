// The diagnosis of the store: every GOST certificate with a key, checked as signing would
// check it, so that an expired certificate, a broken chain or a token that is out can be named
// without signing.
#include <array>

#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/bridge/owners.hpp"

namespace kesto::bridge {
namespace {

constexpr int certificateBudget = 512;
constexpr DWORD nameCapacity = 4096;

} // namespace
} // namespace kesto::bridge

using namespace kesto::bridge;

extern "C" {

int32_t kst_crypto_inspect(kst_crypto_inspect_callback callback, void* context) {
    return guarded([&] {
        Store store;
        const API& library = api();
        std::array<WCHAR, nameCapacity> name{};
        int budget = certificateBudget;
        Certificate current;
        while (PCCERT_CONTEXT next =
                   library.CertEnumCertificatesInStore(store.handle(), current.release())) {
            current.reset(next);
            if (budget == 0) {
                current.reset(nullptr);
                fail("TOO_MANY_CERTIFICATES", 0);
            }
            --budget;
            const CERT_INFO& info = *next->pCertInfo;
            if (hashAlgorithmFor(info.SubjectPublicKeyInfo.Algorithm.pszObjId) == nullptr) {
                continue;
            }
            DWORD keyInfoSize = 0;
            if (!library.CertGetCertificateContextProperty(next, CERT_KEY_PROV_INFO_PROP_ID,
                                                           nullptr, &keyInfoSize)) {
                continue;
            }
            name.fill(0);
            const DWORD nameLength = library.CertGetNameStringW(
                next, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), nameCapacity);
            if (nameLength < 1 || nameLength > nameCapacity) {
                continue;
            }
            const std::string thumb = thumbprint(next);
            const char* problem = nullptr;
            std::uint32_t native = 0;
            try {
                validate(next);
            } catch (const Failure&) {
                problem = errorCode();
                native = nativeCode();
            }
            // A certificate whose token is out cannot sign now either; asked silently, no PIN.
            if (problem == nullptr) {
                Provider provider;
                DWORD keySpec = 0;
                if (!library.CryptAcquireCertificatePrivateKey(next, CRYPT_ACQUIRE_SILENT_FLAG,
                                                               nullptr, &provider.handle, &keySpec,
                                                               &provider.callerFree)) {
                    problem = "PRIVATE_KEY_UNAVAILABLE";
                    native = library.GetLastError();
                }
            }
            if (callback != nullptr) {
                callback(thumb.c_str(), reinterpret_cast<const std::uint32_t*>(name.data()),
                         nameLength - 1, unixSeconds(info.NotBefore), unixSeconds(info.NotAfter),
                         problem, native, context);
            }
        }
    });
}

} // extern "C"
