#include "devkit/devservice/tls_material.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace kesto::devservice {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct FileClose {
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error("TLS material: " + what);
    }
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "cannot generate a key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1,
            "cannot add an extension");
    X509_EXTENSION_free(extension);
}

// A certificate for the key, signed by the issuer (itself when the issuer is null).
CertificatePtr newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer,
                              EVP_PKEY* issuerKey, long days) {
    CertificatePtr certificate(X509_new());
    require(certificate != nullptr, "out of memory");
    X509* raw = certificate.get();
    require(X509_set_version(raw, 2) == 1, "cannot set the version");
    BIGNUM* serial = BN_new();
    require(serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(raw)) != nullptr,
            "cannot set a serial number");
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
    X509_gmtime_adj(X509_getm_notAfter(raw), days * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(raw);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("KESTO development"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : raw;
    require(X509_set_issuer_name(raw, X509_get_subject_name(signer)) == 1 &&
                X509_set_pubkey(raw, key) == 1,
            "cannot set the names");
    addExtension(raw, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(raw, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(raw, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(raw, signer, NID_ext_key_usage, "serverAuth");
        addExtension(raw, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    require(X509_sign(raw, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
            "cannot sign a certificate");
    return certificate;
}

FilePtr create(const fs::path& path, mode_t mode) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    require(descriptor >= 0, "cannot create " + path.string());
    FILE* file = ::fdopen(descriptor, "w");
    if (file == nullptr) {
        ::close(descriptor);
    }
    require(file != nullptr, "cannot open " + path.string());
    return FilePtr(file);
}

void writeCertificate(const fs::path& path, X509* certificate) {
    FilePtr file = create(path, 0644);
    require(PEM_write_X509(file.get(), certificate) == 1, "cannot write " + path.string());
}

void writeKey(const fs::path& path, EVP_PKEY* key) {
    FilePtr file = create(path, 0600);
    require(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "cannot write " + path.string());
}

KeyPtr readKey(const fs::path& path) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    require(file != nullptr, "cannot read " + path.string());
    KeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "cannot read " + path.string());
    return key;
}

CertificatePtr readCertificate(const fs::path& path) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    require(file != nullptr, "cannot read " + path.string());
    CertificatePtr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    require(certificate != nullptr, "cannot read " + path.string());
    return certificate;
}

} // namespace

TlsMaterial prepareTlsMaterial(const fs::path& directory) {
    fs::create_directories(directory);
    const fs::path root = fs::absolute(directory);
    const TlsMaterial material{root / "ca.pem", root / "server.pem", root / "server-key.pem"};
    const fs::path caKeyPath = root / "ca-key.pem";
    if (fs::exists(material.caCertificate) && fs::exists(material.certificate) &&
        fs::exists(material.privateKey)) {
        return material;
    }

    KeyPtr caKey;
    CertificatePtr ca;
    if (fs::exists(material.caCertificate) && fs::exists(caKeyPath)) {
        caKey = readKey(caKeyPath);
        ca = readCertificate(material.caCertificate);
    } else {
        caKey = newKey();
        ca = newCertificate("KESTO development CA", caKey.get(), nullptr, nullptr, 3650);
        writeKey(caKeyPath, caKey.get());
        writeCertificate(material.caCertificate, ca.get());
    }
    KeyPtr serverKey = newKey();
    CertificatePtr server =
        newCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), 365);
    writeKey(material.privateKey, serverKey.get());
    writeCertificate(material.certificate, server.get());
    return material;
}

} // namespace kesto::devservice
