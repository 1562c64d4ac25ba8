#include "server/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace kesto {
namespace {

CURLcode addCertificates(CURL*, void* sslContext, void* userData) {
    const auto* list = static_cast<const std::vector<X509*>*>(userData);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (auto* certificate : *list) {
        X509_STORE_add_cert(store, certificate); // a duplicate is harmless
    }
    ERR_clear_error();
    return CURLE_OK;
}

} // namespace

ExtraTrust::ExtraTrust(const std::string& caFile) {
    if (caFile.empty()) {
        return;
    }
    BIO* bio = BIO_new_file(caFile.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certificates_.push_back(certificate);
    }
    ERR_clear_error();
    BIO_free(bio);
}

ExtraTrust::~ExtraTrust() {
    for (auto* certificate : certificates_) {
        X509_free(certificate);
    }
}

void ExtraTrust::apply(CURL* easy) const {
    if (certificates_.empty()) {
        return;
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addCertificates);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&certificates_));
}

} // namespace kesto
