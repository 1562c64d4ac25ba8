/*
 * Sends one diagnostic HTTPS request to the configured origin and sorts the result into an
 * outcome. After libcurl and the extra trust are ready, probeService asks the selector for routes
 * and calls attempt on them in order, going on only while a proxy cannot be reached. Each attempt
 * overwrites the route and TLS fields of the shared probe, so these describe the last route tried.
 * The final libcurl code then picks the outcome, which a refusal by the proxy overrides.
 */
#include "server/service_probe.hpp"

#include <strings.h>

#include <ctime>
#include <memory>

#include <curl/curl.h>

#include "server/curl_memory.hpp"
#include "server/proxy_selection.hpp"
#include "server/tls_trust.hpp"

namespace kesto {
namespace {

struct Headers {
    std::optional<std::time_t> date;
};

// libcurl passes one header line without a terminator, so it is copied by length before any text
// function sees it. A later Date replaces an earlier one, so the service's own wins over one in a
// proxy's tunnel reply. Returning anything but the full length would abort the transfer.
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

// Reports the data as consumed; without a write callback libcurl would print it to standard
// output.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

namespace {

// One attempt through one route; the outcome and what the handshake showed go into `probe`.
CURLcode attempt(const ClientConfiguration& configuration, const ExtraTrust& extraTrust,
                 const ProxyRoute& route, ServiceProbe& probe) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) {
        probe.detail = "libcurl";
        return CURLE_FAILED_INIT;
    }
    Headers headers;
    TlsObservation tls;
    // Zeroed so that an empty buffer afterwards means libcurl wrote no specific message.
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = configuration.origin + "/";
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Makes this a HEAD request: the status and headers are enough.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A redirect counts as an answer, so the certificate and Date come from the origin itself.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // A diagnosis waits less than the product would.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 15'000L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    // For a direct route this is an empty string, which makes libcurl ignore proxy environment
    // variables too; leaving the option unset would not.
    curl_easy_setopt(handle, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    extraTrust.apply(handle, &tls);
    const CURLcode result = curl_easy_perform(handle);
    // Read right after the transfer, to keep the delay between the service's Date and this clock
    // small.
    const std::time_t answeredAt = std::time(nullptr);
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &probe.proxyStatus);
    probe.proxy = route.shown();
    probe.presented = tls.presented;
    probe.failedIssuer = tls.failedIssuer;
    probe.anchor = tls.anchor;
    probe.anchoredByOrganisation = tls.anchoredByOrganisation;
    probe.detail = error[0] != '\0' ? error : curl_easy_strerror(result);
    // A positive skew means the service is ahead: its 12:00:30 against 12:00:00 here gives 30.
    // Without a readable Date the field stays empty.
    if (result == CURLE_OK && headers.date) {
        probe.skewSeconds = static_cast<long>(*headers.date - answeredAt);
    }
    return result;
}

} // namespace

ServiceProbe probeService(const ClientConfiguration& configuration) {
    ServiceProbe probe;
    try {
        initialiseCurl();
    } catch (const std::bad_alloc&) {
        probe.detail = "libcurl";
        return probe;
    }
    const ExtraTrust extraTrust(configuration.extraCAFile, configuration.extraCAFileNamed);
    // A refused CA file ends the probe before any request is sent, so the proxy fields stay empty.
    if (extraTrust.refusal()) {
        probe.outcome = ServiceProbe::Outcome::caFileRefused;
        probe.detail = *extraTrust.refusal();
        return probe;
    }
    const auto selector = configuration.proxies ? configuration.proxies : systemProxySelector();
    const auto routes = selector->select(configuration.origin + "/");
    probe.proxySource = selector->source();
    CURLcode result = CURLE_FAILED_INIT;
    for (const auto& route : routes) {
        result = attempt(configuration, extraTrust, route, probe);
        // With a proxy followed by a direct route, a proxy that refuses the connection leads to
        // the direct attempt. A timeout or TLS failure ends the loop, since only the two listed
        // codes mean the proxy was not reached.
        if (route.direct() ||
            (result != CURLE_COULDNT_CONNECT && result != CURLE_COULDNT_RESOLVE_PROXY)) {
            break;
        }
    }
    // The probe keeps only the shown text of its route, so it is compared with the text of a
    // direct one.
    const bool throughProxy = probe.proxy != ProxyRoute{}.shown();
    switch (result) {
    // HTTP error statuses end here too, because libcurl is not told to fail on them: a 500 still
    // proves the service was reached.
    case CURLE_OK:
        probe.outcome = ServiceProbe::Outcome::answered;
        probe.detail.clear();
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
    // These codes concern the first host contacted, which is the proxy when there is one and the
    // service otherwise.
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
        probe.outcome = throughProxy ? ServiceProbe::Outcome::proxyUnreachable
                                     : ServiceProbe::Outcome::unreachable;
        break;
    default:
        probe.outcome = ServiceProbe::Outcome::unreachable;
        break;
    }
    // A refused tunnel surfaces as a general libcurl error, so the proxy's status decides last:
    // 407 becomes proxyRefused, while 502 keeps the outcome chosen above.
    if (probe.proxyStatus >= 400 && probe.proxyStatus < 500) {
        probe.outcome = ServiceProbe::Outcome::proxyRefused;
    }
    return probe;
}

} // namespace kesto
