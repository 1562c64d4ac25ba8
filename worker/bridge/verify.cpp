// Detached signature verification against the expected signer.
#include <cstring>
#include <string_view>

#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/bridge/limits.hpp"
#include "worker/bridge/owners.hpp"

namespace kesto::bridge {
namespace {

void verify(const uint8_t* document, size_t documentLength, const uint8_t* signature,
            size_t signatureLength, const char* expectedThumbprint) {
    if (signature == nullptr || document == nullptr || documentLength < 1 ||
        documentLength > maximumDocumentSize || signatureLength < 1 ||
        signatureLength > maximumSignatureSize) {
        fail("CMS_FORMAT_INVALID", 0);
    }
    const API& library = api();
    CRYPT_VERIFY_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const BYTE* items[] = {document};
    DWORD itemSizes[] = {static_cast<DWORD>(documentLength)};
    PCCERT_CONTEXT signerContext = nullptr;
    const BOOL verified = library.CryptVerifyDetachedMessageSignature(
        &parameters, 0, signature, static_cast<DWORD>(signatureLength), 1, items, itemSizes,
        &signerContext);
    // Owned from here on, whatever the outcome.
    Certificate signer(signerContext);
    if (!verified) {
        fail("CMS_SIGNATURE_INVALID", library.GetLastError());
    }
    if (signer.get() == nullptr) {
        fail("SIGNER_MISMATCH", 0);
    }
    if (expectedThumbprint == nullptr ||
        thumbprint(signer.get()) != std::string_view(expectedThumbprint)) {
        fail("SIGNER_MISMATCH", 0);
    }
    validate(signer.get());
}

} // namespace
} // namespace kesto::bridge

extern "C" int32_t kst_crypto_verify(const uint8_t* document, size_t document_length,
                                     const uint8_t* signature, size_t signature_length,
                                     const char* thumbprint) {
    return kesto::bridge::guarded([&] {
        kesto::bridge::verify(document, document_length, signature, signature_length, thumbprint);
    });
}
