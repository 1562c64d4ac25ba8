#include "cli/service_probe.hpp"

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kesto::cli {
namespace {

// The same trust as the HTTPS client: the system's CAs plus the development CA of the settings.
struct ExtraCertificates {
    std::vector<X509*> certificates;
    ~ExtraCertificates() {
        for (auto* certificate : certificates) {
            X509_free(certificate);
        }
    }
};

void readCertificates(const std::string& path, ExtraCertificates& list) {
    if (path.empty()) {
        return;
    }
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        return;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        list.certificates.push_back(certificate);
    }
    BIO_free(bio);
}

CURLcode addCertificates(CURL*, void* context, void* data) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    for (auto* certificate : static_cast<ExtraCertificates*>(data)->certificates) {
        X509_STORE_add_cert(store, certificate);
    }
    return CURLE_OK;
}

struct Headers {
    std::optional<std::time_t> date;
};

size_t readHeader(char* data, size_t size, size_t count, void* context) {
    const size_t length = size * count;
    std::string line(data, length);
    if (line.size() > 5 && strncasecmp(line.c_str(), "date:", 5) == 0) {
        const auto value = line.substr(5);
        const std::time_t parsed = curl_getdate(value.c_str(), nullptr);
        if (parsed != -1) {
            static_cast<Headers*>(context)->date = parsed;
        }
    }
    return length;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

ServiceProbe probeService(const std::string& origin, const std::string& extraCAFile) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    ServiceProbe probe;
    if (!easy) {
        probe.detail = "libcurl";
        return probe;
    }
    ExtraCertificates extra;
    readCertificates(extraCAFile, extra);
    Headers headers;
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = origin + "/";
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 15'000L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    if (!extra.certificates.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addCertificates);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extra);
    }
    const CURLcode result = curl_easy_perform(handle);
    const std::time_t answeredAt = std::time(nullptr);
    probe.detail = error[0] != '\0' ? error : curl_easy_strerror(result);
    switch (result) {
    case CURLE_OK:
        probe.outcome = ServiceProbe::Outcome::answered;
        probe.detail.clear();
        if (headers.date) {
            probe.skewSeconds = static_cast<long>(*headers.date - answeredAt);
        }
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
        probe.outcome = ServiceProbe::Outcome::untrusted;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        probe.outcome = ServiceProbe::Outcome::timedOut;
        break;
    default:
        probe.outcome = ServiceProbe::Outcome::unreachable;
        break;
    }
    return probe;
}

} // namespace kesto::cli
