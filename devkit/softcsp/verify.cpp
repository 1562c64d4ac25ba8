// Detached signature verification: the signer certificate comes from the message itself.
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "devkit/softcsp/soft_csp.hpp"

using namespace softcsp;

namespace {

using CMSPointer = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;

// A signature without signed attributes is over the content itself: one pass checks both.
bool contentSignatureVerifies(CMS_ContentInfo* cms, const BYTE* document, DWORD size) {
    std::unique_ptr<BIO, decltype(&BIO_free)> content(
        BIO_new_mem_buf(document, static_cast<int>(size)), BIO_free);
    const bool good = CMS_verify(cms, nullptr, nullptr, content.get(), nullptr,
                                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    ERR_clear_error();
    return good;
}

// The signature over the signed attributes, with the signer certificate from the message.
bool attributesVerify(CMS_SignerInfo* info, X509* certificate) {
    CMS_SignerInfo_set1_signer_cert(info, certificate);
    const bool good = CMS_SignerInfo_verify(info) == 1;
    ERR_clear_error();
    return good;
}

// The document hashed once with the signer's digest algorithm, against the one messageDigest
// attribute.
bool contentMatches(CMS_SignerInfo* info, const BYTE* document, DWORD size) {
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &algorithm, nullptr);
    const EVP_MD* md = algorithm != nullptr ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
    const auto* expected = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool good = md != nullptr && expected != nullptr &&
                      EVP_Digest(document, size, digest, &length, md, nullptr) == 1 &&
                      static_cast<int>(length) == ASN1_STRING_length(expected) &&
                      std::memcmp(digest, ASN1_STRING_get0_data(expected), length) == 0;
    ERR_clear_error();
    return good;
}

} // namespace

SOFTCSP_EXPORT BOOL CryptVerifyDetachedMessageSignature(CRYPT_VERIFY_MESSAGE_PARA* parameters,
                                                        DWORD index, const BYTE* signature,
                                                        DWORD signatureSize, DWORD count,
                                                        const BYTE* data[], DWORD sizes[],
                                                        PCCERT_CONTEXT* signer) {
    if (signer != nullptr) {
        *signer = nullptr;
    }
    return guarded([&] {
        requireEngine();
        const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        if (parameters == nullptr ||
            (parameters->cbSize != verifyParaShortSize &&
             parameters->cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA)) ||
            (parameters->dwMsgAndCertEncodingType & encoding) != encoding ||
            // A hashing provider of the caller's, a signer callback and strong-signature rules
            // are not offered by the stand-in.
            parameters->hCryptProv != 0 || parameters->pfnGetSignerCertificate != nullptr ||
            (parameters->cbSize == sizeof(CRYPT_VERIFY_MESSAGE_PARA) &&
             parameters->pStrongSignPara != nullptr) ||
            signature == nullptr || count != 1 || data == nullptr || sizes == nullptr ||
            data[0] == nullptr) {
            throw Error{invalidArgument};
        }
        const unsigned char* cursor = signature;
        CMSPointer cms(d2i_CMS_ContentInfo(nullptr, &cursor, signatureSize), CMS_ContentInfo_free);
        if (cms == nullptr || cursor != signature + signatureSize ||
            OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
            ERR_clear_error();
            throw Error{badTag};
        }
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
        if (signers == nullptr || static_cast<int>(index) >= sk_CMS_SignerInfo_num(signers)) {
            throw Error{noSigner};
        }
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signers, static_cast<int>(index));
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certificates(
            CMS_get1_certs(cms.get()),
            [](STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); });
        std::vector<Bytes> encoded;
        int signerPosition = -1;
        for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates.get()); ++i) {
            X509* certificate = sk_X509_value(certificates.get(), i);
            if (signerPosition < 0 && CMS_SignerInfo_cert_cmp(info, certificate) == 0) {
                signerPosition = i;
            }
            unsigned char* der = nullptr;
            const int length = i2d_X509(certificate, &der);
            if (length <= 0) {
                throw Error{badTag};
            }
            encoded.emplace_back(der, der + length);
            OPENSSL_free(der);
        }
        if (signerPosition < 0) {
            throw Error{notFound};
        }
        if (CMS_signed_get_attr_count(info) <= 0) {
            if (!contentSignatureVerifies(cms.get(), data[0], sizes[0])) {
                throw Error{badSignature};
            }
        } else if (!attributesVerify(info, sk_X509_value(certificates.get(), signerPosition))) {
            throw Error{badSignature};
        } else if (!contentMatches(info, data[0], sizes[0])) {
            throw Error{hashValue};
        }
        if (signer != nullptr) {
            Store* store = storeOfCertificates(std::move(encoded));
            *signer = handOut(*store->certificates[static_cast<std::size_t>(signerPosition)]);
            releaseStore(store);
        }
        return true;
    });
}
