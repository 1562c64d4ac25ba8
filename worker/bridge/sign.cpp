// Detached CAdES-BES signing through the CSP.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/bridge/limits.hpp"
#include "worker/bridge/owners.hpp"

namespace kesto::bridge {
namespace {

constexpr DWORD messageEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char signingCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
// SigningCertificateV2 with one ESSCertIDv2 holding only a SHA-256 certificate hash.
constexpr BYTE signingCertificatePrefix[] = {0x30, 0x26, 0x30, 0x24, 0x30, 0x22, 0x04, 0x20};
// What a detached signature holds beside the signer's certificate: names, attributes, the
// signature value and the structure around them; a 512-bit key's needs well under 2 KiB.
constexpr std::size_t signatureOverhead = 8192;

std::array<BYTE, 20> thumbprintBytes(const char* text) {
    std::array<BYTE, 20> bytes{};
    if (text == nullptr || ::strnlen(text, 41) != 40) {
        fail("CERTIFICATE_NOT_AVAILABLE", 0);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            fail("CERTIFICATE_NOT_AVAILABLE", 0);
        }
        bytes[i] = static_cast<BYTE>(high << 4 | low);
    }
    return bytes;
}

void enterPin(const API& library, const Provider& provider, DWORD keySpec, const uint8_t* pin,
              size_t pinLength) {
    // Made at its final size at once: a buffer that grew would free a block holding the PIN.
    Bytes terminated(pinLength + 1, 0);
    WipeOnExit wipeTerminated(terminated);
    std::memcpy(terminated.data(), pin, pinLength);
    const DWORD parameter = keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
    if (!library.CryptSetProvParam(provider.handle, parameter, terminated.data(), 0)) {
        const DWORD native = library.GetLastError();
        wipe(terminated);
        fail("TOKEN_PIN_REJECTED", native);
    }
}

void sign(const uint8_t* document, size_t documentLength, const char* thumbprintText,
          const uint8_t* pin, size_t pinLength, const uint8_t* sha256Expected, size_t sha256Length,
          uint8_t** signature, size_t* signatureLength) {
    if (document == nullptr || documentLength < 1 || documentLength > maximumDocumentSize ||
        sha256Expected == nullptr || sha256Length != 32 || signature == nullptr ||
        signatureLength == nullptr) {
        fail("DOCUMENT_HASH_MISMATCH", 0);
    }
    const auto actual = sha256(document, documentLength);
    if (std::memcmp(actual.data(), sha256Expected, actual.size()) != 0) {
        fail("DOCUMENT_HASH_MISMATCH", 0);
    }
    if (pin == nullptr || pinLength < 1 || pinLength > maximumPinLength ||
        std::memchr(pin, 0, pinLength) != nullptr) {
        fail("INVALID_PIN_FORMAT", 0);
    }

    // Destroyed in reverse: provider, certificate, store.
    Store store;
    const API& library = api();
    auto hash = thumbprintBytes(thumbprintText);
    CRYPT_HASH_BLOB hashBlob{static_cast<DWORD>(hash.size()), hash.data()};
    Certificate certificate(library.CertFindCertificateInStore(
        store.handle(), messageEncoding, 0, CERT_FIND_SHA1_HASH, &hashBlob, nullptr));
    if (certificate.get() == nullptr) {
        fail("CERTIFICATE_NOT_AVAILABLE", library.GetLastError());
    }
    validate(certificate.get());

    Provider provider;
    DWORD keySpec = 0;
    if (!library.CryptAcquireCertificatePrivateKey(
            certificate.get(), CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
            &provider.handle, &keySpec, &provider.callerFree)) {
        fail("PRIVATE_KEY_UNAVAILABLE", library.GetLastError());
    }
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
        fail("CAPI_KEY_REQUIRED", 0);
    }
    enterPin(library, provider, keySpec, pin, pinLength);

    const PCCERT_CONTEXT signer = certificate.get();
    Bytes attributeValue(std::begin(signingCertificatePrefix), std::end(signingCertificatePrefix));
    const auto certificateHash = sha256(signer->pbCertEncoded, signer->cbCertEncoded);
    attributeValue.insert(attributeValue.end(), certificateHash.begin(), certificateHash.end());
    CRYPT_ATTR_BLOB attributeBlob{static_cast<DWORD>(attributeValue.size()), attributeValue.data()};
    char attributeOID[sizeof signingCertificateV2];
    std::memcpy(attributeOID, signingCertificateV2, sizeof signingCertificateV2);
    CRYPT_ATTRIBUTE attribute{attributeOID, 1, &attributeBlob};

    const char* hashOID =
        hashAlgorithmFor(signer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    if (hashOID == nullptr) {
        fail("ONLY_GOST_CERTIFICATES_SUPPORTED", 0);
    }
    std::string hashText(hashOID);
    PCCERT_CONTEXT messageCertificates[] = {signer};
    CRYPT_SIGN_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.dwMsgEncodingType = messageEncoding;
    parameters.pSigningCert = signer;
    parameters.HashAlgorithm.pszObjId = hashText.data();
    parameters.cMsgCert = 1;
    parameters.rgpMsgCert = messageCertificates;
    parameters.cAuthAttr = 1;
    parameters.rgAuthAttr = &attribute;
    parameters.dwFlags = CRYPT_MESSAGE_SILENT_KEYSET_FLAG;

    // One call into a buffer that holds any usual signature: a token may sign in full even when
    // asked for the size only. A larger one gets its exact size and a second call.
    const BYTE* items[] = {document};
    DWORD itemSizes[] = {static_cast<DWORD>(documentLength)};
    DWORD size = static_cast<DWORD>(
        std::min<std::size_t>(maximumSignatureSize, signer->cbCertEncoded + signatureOverhead));
    Bytes buffer(size, 0);
    DWORD written = size;
    if (!library.CryptSignMessage(&parameters, 1, 1, items, itemSizes, buffer.data(), &written)) {
        const DWORD native = library.GetLastError();
        if (native != ERROR_MORE_DATA) {
            fail("SIGNATURE_FAILED", native);
        }
        if (written <= size || written > maximumSignatureSize) {
            fail("INVALID_SIGNATURE_SIZE", 0);
        }
        size = written;
        buffer.assign(size, 0);
        if (!library.CryptSignMessage(&parameters, 1, 1, items, itemSizes, buffer.data(),
                                      &written)) {
            fail("SIGNATURE_FAILED", library.GetLastError());
        }
    }
    if (written < 1 || written > size) {
        fail("INVALID_SIGNATURE_SIZE", 0);
    }
    auto* result = static_cast<uint8_t*>(std::malloc(written));
    if (result == nullptr) {
        fail("ALLOCATION_FAILED", 0);
    }
    std::memcpy(result, buffer.data(), written);
    *signature = result;
    *signatureLength = written;
}

} // namespace
} // namespace kesto::bridge

extern "C" int32_t kst_crypto_sign(const uint8_t* document, size_t document_length,
                                   const char* thumbprint, uint8_t* pin, size_t pin_length,
                                   const uint8_t* sha256, size_t sha256_length, uint8_t** signature,
                                   size_t* signature_length) {
    if (signature != nullptr) {
        *signature = nullptr;
    }
    if (signature_length != nullptr) {
        *signature_length = 0;
    }
    const int32_t result = kesto::bridge::guarded([&] {
        kesto::bridge::sign(document, document_length, thumbprint, pin, pin_length, sha256,
                            sha256_length, signature, signature_length);
    });
    if (pin != nullptr && pin_length != 0) {
        kesto::wipe(pin, pin_length);
    }
    return result;
}
