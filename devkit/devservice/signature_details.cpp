#include "devkit/devservice/signature_details.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/text.hpp"
#include "devkit/devservice/gost_engine.hpp"

namespace kesto::devservice {
namespace {

// Enough for any profile a signing device should deliver; the rest is summarised.
constexpr std::size_t shownAttributes = 16;
constexpr std::size_t shownValueBytes = 128;

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* pointer) const noexcept { Free(pointer); }
};
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
void freeCertificates(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;

std::string oidText(const ASN1_OBJECT* object) {
    std::array<char, 128> text{};
    const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
    return length > 0 ? std::string(text.data()) : std::string();
}

std::string objectName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
    return name != nullptr ? name : oidText(object);
}

std::string nameAndOID(const ASN1_OBJECT* object) {
    const std::string oid = oidText(object);
    const std::string name = objectName(object);
    return name == oid ? oid : name + " (" + oid + ")";
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string hex(const unsigned char* data, std::size_t size) {
    const std::size_t shown = std::min(size, shownValueBytes);
    return toHex(data, shown, false) + (shown < size ? "…" : "");
}

std::string valueText(const ASN1_TYPE* value) {
    switch (value->type) {
    case V_ASN1_OBJECT:
        return nameAndOID(value->value.object);
    case V_ASN1_OCTET_STRING:
        return hex(ASN1_STRING_get0_data(value->value.octet_string),
                   static_cast<std::size_t>(ASN1_STRING_length(value->value.octet_string)));
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME: {
        BIOPtr bio(BIO_new(BIO_s_mem()));
        if (bio && ASN1_TIME_print(bio.get(), value->value.generalizedtime) == 1) {
            return bioText(bio.get());
        }
        break;
    }
    default:
        break;
    }
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(value, &der);
    std::string text = length > 0 ? hex(der, static_cast<std::size_t>(length)) : std::string();
    OPENSSL_free(der);
    return text;
}

std::string subjectOf(X509* certificate) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 order and escaping, but UTF-8 left as it is so Cyrillic names stay readable.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, flags) < 0) {
        return {};
    }
    return bioText(bio.get());
}

std::string keyAlgorithmOf(X509* certificate) {
    ASN1_OBJECT* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr,
                               X509_get_X509_PUBKEY(certificate)) != 1 ||
        algorithm == nullptr) {
        return {};
    }
    return nameAndOID(algorithm);
}

X509Ptr readCertificate(const Bytes& der) {
    const unsigned char* data = der.data();
    return X509Ptr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

// The certificate the signer names: an embedded one, else the registered one, else none.
X509Ptr signerCertificate(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const Bytes& registered) {
    const CertificatesPtr embedded(CMS_get1_certs(cms));
    for (int index = 0; embedded && index < sk_X509_num(embedded.get()); ++index) {
        X509* candidate = sk_X509_value(embedded.get(), index);
        if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0) {
            X509_up_ref(candidate);
            return X509Ptr(candidate);
        }
    }
    X509Ptr own = readCertificate(registered);
    if (own && CMS_SignerInfo_cert_cmp(signer, own.get()) == 0) {
        return own;
    }
    return nullptr;
}

} // namespace

std::string readableText(const std::string& text, std::size_t limit) {
    const std::string valid =
        Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); // a JSON string
    return prefixCharacters(Json::parse(valid).get<std::string>(), limit);
}

Json SignatureDetails::toJSON() const {
    Json attributes = Json::array();
    for (const auto& attribute : signedAttributes) {
        attributes.push_back(
            Json{{"oid", attribute.oid}, {"name", attribute.name}, {"value", attribute.value}});
    }
    return Json{{"size", size},
                {"signer", signer},
                {"keyAlgorithm", keyAlgorithm},
                {"digestAlgorithm", digestAlgorithm},
                {"signedAttributes", std::move(attributes)}};
}

std::optional<SignatureDetails> describeSignature(const Bytes& signature, const Bytes& registered) {
    loadGostEngine();
    const unsigned char* data = signature.data();
    const CMSPtr cms(d2i_CMS_ContentInfo(nullptr, &data, static_cast<long>(signature.size())));
    STACK_OF(CMS_SignerInfo)* signers =
        cms && OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed
            ? CMS_get0_SignerInfos(cms.get())
            : nullptr;
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);

    SignatureDetails details;
    details.size = signature.size();
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signatureAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signatureAlgorithm);
    const ASN1_OBJECT* object = nullptr;
    if (digest != nullptr) {
        X509_ALGOR_get0(&object, nullptr, nullptr, digest);
        details.digestAlgorithm = object != nullptr ? nameAndOID(object) : std::string();
    }
    if (const X509Ptr certificate = signerCertificate(cms.get(), signer, registered)) {
        details.signer = subjectOf(certificate.get());
        details.keyAlgorithm = keyAlgorithmOf(certificate.get());
    } else if (signatureAlgorithm != nullptr) {
        X509_ALGOR_get0(&object, nullptr, nullptr, signatureAlgorithm);
        details.keyAlgorithm = object != nullptr ? nameAndOID(object) : std::string();
    }

    const int count = CMS_signed_get_attr_count(signer);
    for (int index = 0; index < count; ++index) {
        if (details.signedAttributes.size() == shownAttributes) {
            details.signedAttributes.push_back({"", "…", "ещё " + std::to_string(count - index)});
            break;
        }
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
        SignedAttribute shown;
        shown.oid = oidText(X509_ATTRIBUTE_get0_object(attribute));
        shown.name = objectName(X509_ATTRIBUTE_get0_object(attribute));
        const int values = std::min(X509_ATTRIBUTE_count(attribute), 4);
        for (int value = 0; value < values; ++value) {
            shown.value +=
                (value > 0 ? ", " : "") + valueText(X509_ATTRIBUTE_get0_type(attribute, value));
        }
        details.signedAttributes.push_back(std::move(shown));
    }
    ERR_clear_error();

    constexpr std::size_t limit = 1000;
    details.signer = readableText(details.signer, limit);
    details.keyAlgorithm = readableText(details.keyAlgorithm, limit);
    details.digestAlgorithm = readableText(details.digestAlgorithm, limit);
    for (auto& attribute : details.signedAttributes) {
        attribute.name = readableText(attribute.name, limit);
        attribute.value = readableText(attribute.value, limit);
    }
    return details;
}

} // namespace kesto::devservice
