#include "tests/server/test_pki.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kesto::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                     long serial) {
    X509* certificate = X509_new();
    check(certificate != nullptr, "certificate");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signature");
    return certificate;
}

// Writes one PEM object; the folder is the test's own, readable by its owner only.
template <typename Write> void writePEM(const std::filesystem::path& path, Write write) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "PEM file");
    const bool written = write(file) == 1;
    check(std::fclose(file) == 0 && written, "PEM file");
}

} // namespace

TestPKI::TestPKI() {
    caKey_ = newKey();
    caCertificate_ = newCertificate("KESTO Test CA", caKey_, nullptr, caKey_, 1);
    serverKey_ = newKey();
    serverCertificate_ = newCertificate("127.0.0.1", serverKey_, caCertificate_, caKey_, 2);

    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-pki-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "folder");
    folder_ = pattern;
    caFile_ = folder_ / "ca.pem";
    serverCertificateFile_ = folder_ / "server.pem";
    serverKeyFile_ = folder_ / "server-key.pem";
    writePEM(caFile_, [this](FILE* file) { return PEM_write_X509(file, caCertificate_); });
    writePEM(serverCertificateFile_,
             [this](FILE* file) { return PEM_write_X509(file, serverCertificate_); });
    writePEM(serverKeyFile_, [this](FILE* file) {
        return PEM_write_PrivateKey(file, serverKey_, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

TestPKI::~TestPKI() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    X509_free(serverCertificate_);
    EVP_PKEY_free(serverKey_);
    X509_free(caCertificate_);
    EVP_PKEY_free(caKey_);
}

} // namespace kesto::testing
