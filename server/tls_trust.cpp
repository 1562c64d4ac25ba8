#include "server/tls_trust.hpp"

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"

namespace kesto {
namespace {

// Where the handshake's verify callback finds the exchange's observation.
int observationIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool contains(const std::vector<X509*>& list, X509* certificate) {
    for (auto* item : list) {
        if (X509_cmp(item, certificate) == 0) {
            return true;
        }
    }
    return false;
}

// Leaves the verdict to OpenSSL; only writes down what it saw.
int observe(int verified, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* observation = ssl == nullptr ? nullptr
                                       : static_cast<TlsObservation*>(SSL_CTX_get_ex_data(
                                             SSL_get_SSL_CTX(ssl), observationIndex()));
    if (observation == nullptr) {
        return verified;
    }
    if (observation->presented.empty()) {
        if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
            for (int i = 0; i < sk_X509_num(sent); ++i) {
                X509* certificate = sk_X509_value(sent, i);
                observation->presented.emplace_back(nameText(X509_get_subject_name(certificate)),
                                                    nameText(X509_get_issuer_name(certificate)));
            }
        }
    }
    if (verified == 0 && observation->failedIssuer.empty()) {
        if (X509* failed = X509_STORE_CTX_get_current_cert(store)) {
            observation->failedIssuer = nameText(X509_get_issuer_name(failed));
        }
    }
    if (verified != 0 && X509_STORE_CTX_get_error_depth(store) == 0) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
        const int length = chain == nullptr ? 0 : sk_X509_num(chain);
        if (length > 0) {
            X509* root = sk_X509_value(chain, length - 1);
            observation->anchor = nameText(X509_get_subject_name(root));
            observation->anchoredByOrganisation =
                observation->trust != nullptr && contains(observation->trust->organisation(), root);
        }
    }
    return verified;
}

CURLcode prepareContext(CURL*, void* sslContext, void* userData) {
    auto* observation = static_cast<TlsObservation*>(userData);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const auto* list :
         {&observation->trust->platform(), &observation->trust->organisation()}) {
        for (auto* certificate : *list) {
            X509_STORE_add_cert(store, certificate); // a duplicate is harmless
        }
    }
    SSL_CTX_set_ex_data(context, observationIndex(), observation);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), observe);
    ERR_clear_error();
    return CURLE_OK;
}

// Why a CA file may not be trusted; nullopt when it may. Someone else able to change it could
// make the client trust any server.
std::optional<std::string> unsafeFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "файл " + path + " не найден или недоступен";
    }
    if (!S_ISREG(status.st_mode)) {
        return path + " — не обычный файл";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "файл " + path + " доступен для записи группе или остальным";
    }
    if (status.st_uid != 0 && status.st_uid != ::getuid()) {
        return "файл " + path + " принадлежит другому пользователю";
    }
    return std::nullopt;
}

} // namespace

std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) |
                           XN_FLAG_SEP_CPLUS_SPC);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, length > 0 ? static_cast<std::size_t>(length) : 0);
    BIO_free(bio);
    return text;
}

ExtraTrust::ExtraTrust(const std::string& caFile, bool named) : platform_(platformAnchors()) {
    if (caFile.empty()) {
        return;
    }
    struct stat status {};
    if (!named && ::stat(caFile.c_str(), &status) != 0 && errno == ENOENT) {
        return; // no organisation file installed: the ordinary case
    }
    refusal_ = unsafeFile(caFile);
    if (refusal_) {
        return;
    }
    BIO* bio = BIO_new_file(caFile.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        refusal_ = "файл " + caFile + " не читается";
        return;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        organisation_.push_back(certificate);
    }
    ERR_clear_error();
    BIO_free(bio);
    if (organisation_.empty()) {
        refusal_ = "в файле " + caFile + " нет сертификатов PEM";
    }
}

ExtraTrust::~ExtraTrust() {
    for (const auto* list : {&organisation_, &platform_}) {
        for (auto* certificate : *list) {
            X509_free(certificate);
        }
    }
}

void ExtraTrust::requireUsable() const {
    if (refusal_) {
        throw SignerFailure("CA_FILE_REFUSED", std::nullopt,
                            messageForCode("CA_FILE_REFUSED") + " Причина: " + *refusal_ + ".");
    }
}

void ExtraTrust::apply(CURL* easy, TlsObservation* observation) const {
    *observation = TlsObservation{};
    observation->trust = this;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, prepareContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, observation);
}

} // namespace kesto
