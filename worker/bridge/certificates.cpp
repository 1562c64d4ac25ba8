// Loading the CSP and listing the usable certificates of the current user.
#include <array>
#include <cstring>
#include <ctime>

#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/bridge/owners.hpp"

namespace kesto::bridge {
namespace {

static_assert(sizeof(WCHAR) == sizeof(std::uint32_t), "display names are UTF-32");

constexpr int certificateBudget = 512;
constexpr DWORD nameCapacity = 4096;

bool usable(const API& library, PCCERT_CONTEXT context, std::array<WCHAR, nameCapacity>& name,
            DWORD& nameLength) {
    const CERT_INFO& info = *context->pCertInfo;
    if (hashAlgorithmFor(info.SubjectPublicKeyInfo.Algorithm.pszObjId) == nullptr) {
        return false;
    }
    const auto now = static_cast<double>(std::time(nullptr));
    if (!(unixSeconds(info.NotBefore) <= now && now < unixSeconds(info.NotAfter))) {
        return false;
    }
    DWORD keyInfoSize = 0;
    if (!library.CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                                   &keyInfoSize)) {
        return false; // no linked private key container
    }
    name.fill(0);
    nameLength = library.CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                            name.data(), nameCapacity);
    return nameLength >= 1 && nameLength <= nameCapacity;
}

} // namespace
} // namespace kesto::bridge

using namespace kesto::bridge;

extern "C" {

int32_t kst_crypto_ready(void) {
    return guarded([] { (void)api(); });
}

int32_t kst_crypto_certificates(kst_crypto_certificate_callback callback, void* context) {
    return guarded([&] {
        Store store;
        const API& library = api();
        std::array<WCHAR, nameCapacity> name{};
        int budget = certificateBudget;
        // The current context is handed back to the next enumeration call, which releases
        // it; the owner only releases it when the listing stops early.
        Certificate current;
        while (PCCERT_CONTEXT next =
                   library.CertEnumCertificatesInStore(store.handle(), current.release())) {
            current.reset(next);
            if (budget == 0) {
                current.reset(nullptr);
                fail("TOO_MANY_CERTIFICATES", 0);
            }
            --budget;
            DWORD nameLength = 0;
            if (!usable(library, next, name, nameLength)) {
                continue;
            }
            const std::string thumb = thumbprint(next);
            const CERT_INFO& info = *next->pCertInfo;
            if (callback != nullptr) {
                callback(next->pbCertEncoded, next->cbCertEncoded, thumb.c_str(),
                         reinterpret_cast<const std::uint32_t*>(name.data()), nameLength - 1,
                         unixSeconds(info.NotBefore), unixSeconds(info.NotAfter), context);
            }
        }
        // The end of the store, or a store that could not be read to its end: a short list
        // would look complete.
        const DWORD ended = library.GetLastError();
        if (ended != CRYPT_E_NOT_FOUND && ended != ERROR_NO_MORE_FILES) {
            fail("CERTIFICATE_STORE_UNAVAILABLE", ended);
        }
    });
}

} // extern "C"
