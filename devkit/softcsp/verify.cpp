// Detached signature verification: the signer certificate comes from the message itself.
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "devkit/softcsp/soft_csp.hpp"

using namespace softcsp;

namespace {

using CMSPointer = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;

bool verifies(CMS_ContentInfo* cms, const BYTE* document, DWORD size, unsigned int flags) {
    std::unique_ptr<BIO, decltype(&BIO_free)> content(
        BIO_new_mem_buf(document, static_cast<int>(size)), BIO_free);
    const bool good = CMS_verify(cms, nullptr, nullptr, content.get(), nullptr,
                                 flags | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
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
        if (parameters == nullptr || parameters->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
            (parameters->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING) == 0 ||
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
        // The signature over the signed attributes first, then the content's digest.
        if (!verifies(cms.get(), data[0], sizes[0], CMS_NO_CONTENT_VERIFY)) {
            throw Error{badSignature};
        }
        if (!verifies(cms.get(), data[0], sizes[0], 0)) {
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
