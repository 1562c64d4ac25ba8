#include "tests/devkit/gost_signer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <openssl/cms.h>
#include <openssl/pem.h>

#include "core/digest.hpp"
#include "devkit/devservice/gost_engine.hpp"

namespace kesto::testing {
namespace {

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error("GOST test signer: " + what);
    }
}

void run(const std::string& command) {
    require(std::system((command + " >/dev/null 2>&1").c_str()) == 0, "failed: " + command);
}

Bytes der(const unsigned char* data, int length) {
    require(length > 0, "cannot encode");
    return Bytes(data, data + length);
}

// DER of a SET OF: the members sorted by their encodings.
Bytes setOf(std::vector<Bytes> members) {
    std::sort(members.begin(), members.end());
    std::size_t length = 0;
    for (const auto& member : members) {
        length += member.size();
    }
    Bytes set;
    set.reserve(length + 4);
    set.push_back(0x31);
    if (length >= 0x100) {
        set.push_back(0x82);
        set.push_back(static_cast<std::uint8_t>(length >> 8));
    } else if (length >= 0x80) {
        set.push_back(0x81);
    }
    set.push_back(static_cast<std::uint8_t>(length & 0xFF));
    for (const auto& member : members) {
        for (const auto byte : member) {
            set.push_back(byte);
        }
    }
    return set;
}

} // namespace

GostSigner::GostSigner(const std::filesystem::path& directory, const std::string& name) {
    devservice::loadGostEngine();
    const auto keyPath = (directory / (name + "-key.pem")).string();
    const auto certificatePath = (directory / (name + ".pem")).string();
    run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out '" +
        keyPath + "'");
    run("openssl req -engine gost -x509 -new -key '" + keyPath + "' -subj '/CN=" + name +
        "' -days 30 -out '" + certificatePath + "'");
    FILE* keyFile = std::fopen(keyPath.c_str(), "r");
    require(keyFile != nullptr, "no key");
    key_ = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
    FILE* certificateFile = std::fopen(certificatePath.c_str(), "r");
    require(certificateFile != nullptr, "no certificate");
    x509_ = PEM_read_X509(certificateFile, nullptr, nullptr, nullptr);
    std::fclose(certificateFile);
    require(key_ != nullptr && x509_ != nullptr, "cannot read the key or certificate");
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(x509_, &encoded);
    certificate_ = der(encoded, length);
    OPENSSL_free(encoded);
}

GostSigner::~GostSigner() {
    EVP_PKEY_free(key_);
    X509_free(x509_);
}

Bytes GostSigner::sign(const Bytes& document, Flaw flaw) const {
    BIO* content = BIO_new_mem_buf(document.data(), static_cast<int>(document.size()));
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    require(cms != nullptr, "CMS_sign");
    CMS_SignerInfo* signer = CMS_add1_signer(cms, x509_, key_, nullptr, flags);
    require(signer != nullptr, "CMS_add1_signer");

    constexpr std::array<std::uint8_t, 8> prefix{0x30, 0x26, 0x30, 0x24, 0x30, 0x22, 0x04, 0x20};
    Bytes named = certificate_;
    if (flaw == Flaw::foreignCertHash) {
        named.back() ^= 1;
    }
    const auto hash = sha256(named.data(), named.size());
    Bytes attribute(prefix.size() + hash.size());
    std::copy(hash.begin(), hash.end(), std::copy(prefix.begin(), prefix.end(), attribute.begin()));
    require(CMS_signed_add1_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2,
                                        V_ASN1_SEQUENCE, attribute.data(),
                                        static_cast<int>(attribute.size())) == 1,
            "signingCertificateV2");
    require(CMS_final(cms, content, nullptr, flags) == 1, "CMS_final");

    if (flaw != Flaw::signingTime) {
        // OpenSSL always adds signingTime; take it out and sign the remaining attributes anew.
        const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
        X509_ATTRIBUTE_free(CMS_signed_delete_attr(signer, index));
        std::vector<Bytes> attributes;
        for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i) {
            unsigned char* encoded = nullptr;
            const int length = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(signer, i), &encoded);
            attributes.push_back(der(encoded, length));
            OPENSSL_free(encoded);
        }
        const Bytes signedAttributes = setOf(std::move(attributes));
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
        std::size_t size = 0;
        require(md != nullptr && EVP_DigestSignInit(context, nullptr, md, nullptr, key_) == 1 &&
                    EVP_DigestSign(context, nullptr, &size, signedAttributes.data(),
                                   signedAttributes.size()) == 1,
                "sign the attributes");
        Bytes value(size);
        require(EVP_DigestSign(context, value.data(), &size, signedAttributes.data(),
                               signedAttributes.size()) == 1,
                "sign the attributes");
        EVP_MD_CTX_free(context);
        require(ASN1_STRING_set(CMS_SignerInfo_get0_signature(signer), value.data(),
                                static_cast<int>(size)) == 1,
                "set the signature");
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &encoded);
    Bytes signature = der(encoded, length);
    OPENSSL_free(encoded);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    return signature;
}

} // namespace kesto::testing
