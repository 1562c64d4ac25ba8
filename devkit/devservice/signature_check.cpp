#include "devkit/devservice/signature_check.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/digest.hpp"
#include "devkit/devservice/gost_engine.hpp"

namespace kesto::devservice {
namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool condition, const char* reason) {
    if (!condition) {
        throw Refused(reason);
    }
}

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* pointer) const noexcept { Free(pointer); }
};
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void freeCertificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}
void freeCRLs(STACK_OF(X509_CRL) * stack) {
    sk_X509_CRL_pop_free(stack, X509_CRL_free);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;
using CRLsPtr = std::unique_ptr<STACK_OF(X509_CRL), Deleter<STACK_OF(X509_CRL), freeCRLs>>;

std::string oidText(const ASN1_OBJECT* object) {
    std::array<char, 128> text{};
    const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
    return length > 0 ? std::string(text.data()) : std::string();
}

// The GOST digest that belongs to the certificate's key.
std::string expectedDigest(X509* certificate) {
    const ASN1_OBJECT* keyAlgorithm = nullptr;
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&keyAlgorithm), nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(certificate));
    const std::string key = keyAlgorithm != nullptr ? oidText(keyAlgorithm) : std::string();
    if (key == "1.2.643.7.1.1.1.1") {
        return "1.2.643.7.1.1.2.2";
    }
    if (key == "1.2.643.7.1.1.1.2") {
        return "1.2.643.7.1.1.2.3";
    }
    if (key == "1.2.643.2.2.19") {
        return "1.2.643.2.2.9";
    }
    throw Refused("the registered certificate has no GOST key");
}

Bytes encoded(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    require(length > 0, "the certificate cannot be encoded");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The one attribute value a signing device puts there: SigningCertificateV2 with a single
// ESSCertIDv2 holding only the SHA-256 of the certificate.
Bytes expectedSigningCertificate(const Bytes& certificate) {
    Bytes value{0x30, 0x26, 0x30, 0x24, 0x30, 0x22, 0x04, 0x20};
    const auto hash = sha256(certificate.data(), certificate.size());
    value.insert(value.end(), hash.begin(), hash.end());
    return value;
}

void checkSignedAttributes(CMS_SignerInfo* signer, const Bytes& certificate) {
    require(CMS_signed_get_attr_count(signer) == 3,
            "the signer must carry exactly three signed attributes");
    require(CMS_unsigned_get_attr_count(signer) <= 0, "the signer carries unsigned attributes");
    bool contentType = false;
    bool messageDigest = false;
    bool signingCertificate = false;
    for (int index = 0; index < 3; ++index) {
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
        require(X509_ATTRIBUTE_count(attribute) == 1, "a signed attribute must hold one value");
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        switch (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute))) {
        case NID_pkcs9_contentType:
            require(!contentType, "contentType appears twice");
            contentType = true;
            require(value->type == V_ASN1_OBJECT &&
                        OBJ_obj2nid(value->value.object) == NID_pkcs7_data,
                    "contentType is not data");
            break;
        case NID_pkcs9_messageDigest:
            require(!messageDigest, "messageDigest appears twice");
            messageDigest = true;
            require(value->type == V_ASN1_OCTET_STRING, "messageDigest is not an octet string");
            break;
        case NID_id_smime_aa_signingCertificateV2: {
            require(!signingCertificate, "signingCertificateV2 appears twice");
            signingCertificate = true;
            unsigned char* der = nullptr;
            const int length = i2d_ASN1_TYPE(value, &der);
            const Bytes actual = length > 0 ? Bytes(der, der + length) : Bytes();
            OPENSSL_free(der);
            require(actual == expectedSigningCertificate(certificate),
                    "signingCertificateV2 does not name the registered certificate");
            break;
        }
        default:
            throw Refused("a signed attribute other than contentType, messageDigest and "
                          "signingCertificateV2 is present");
        }
    }
}

void checkShape(CMS_ContentInfo* cms, X509* registered, const Bytes& certificate) {
    require(OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed, "not a CMS SignedData");
    require(OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_pkcs7_data,
            "the signed content type is not data");
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    require(content == nullptr || *content == nullptr, "the signature is not detached");

    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    require(sk_CMS_SignerInfo_num(signers) == 1, "the signature must have exactly one signer");
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);

    const CertificatesPtr embedded(CMS_get1_certs(cms));
    require(embedded != nullptr && sk_X509_num(embedded.get()) == 1 &&
                encoded(sk_X509_value(embedded.get(), 0)) == certificate,
            "the signature must embed exactly the registered certificate");
    const CRLsPtr crls(CMS_get1_crls(cms));
    require(crls == nullptr || sk_X509_CRL_num(crls.get()) == 0, "the signature carries CRLs");

    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* digestOID = nullptr;
    X509_ALGOR_get0(&digestOID, nullptr, nullptr, digestAlgorithm);
    require(digestOID != nullptr && oidText(digestOID) == expectedDigest(registered),
            "the digest algorithm does not belong to the certificate's key");

    checkSignedAttributes(signer, certificate);
}

std::string openSSLError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "the CMS signature does not verify";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string("the CMS signature does not verify: ") + text.data();
}

} // namespace

SignatureCheck checkSignature(const Bytes& document, const Bytes& signature,
                              const Bytes& certificate) {
    try {
        loadGostEngine();
        ERR_clear_error();
        const unsigned char* certificateData = certificate.data();
        X509Ptr registered(
            d2i_X509(nullptr, &certificateData, static_cast<long>(certificate.size())));
        require(registered != nullptr, "the registered certificate cannot be read");

        const unsigned char* signatureData = signature.data();
        CMSPtr cms(
            d2i_CMS_ContentInfo(nullptr, &signatureData, static_cast<long>(signature.size())));
        require(cms != nullptr && signatureData == signature.data() + signature.size(),
                "the signature is not one DER-encoded CMS structure");

        checkShape(cms.get(), registered.get(), certificate);

        // Only the registered certificate may have made it: the message's own certificates are
        // not searched, and trust in that certificate was settled when the device was paired.
        const CertificatesPtr signerCertificates(sk_X509_new_null());
        require(signerCertificates != nullptr &&
                    sk_X509_push(signerCertificates.get(), registered.get()) == 1,
                "out of memory");
        X509_up_ref(registered.get());
        BIOPtr content(BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
        require(content != nullptr, "out of memory");
        const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
        if (CMS_verify(cms.get(), signerCertificates.get(), nullptr, content.get(), nullptr,
                       flags) != 1) {
            return {false, openSSLError()};
        }
        return {true, "verified"};
    } catch (const Refused& refused) {
        ERR_clear_error();
        return {false, refused.what()};
    }
}

} // namespace kesto::devservice
