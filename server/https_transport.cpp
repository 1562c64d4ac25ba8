#include "server/https_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <sys/socket.h>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "server/curl_memory.hpp"
#include "server/proxy_selection.hpp"
#include "server/tls_trust.hpp"

namespace kesto {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept for later calls; more concurrent calls than this simply make new ones.
constexpr std::size_t maximumIdleHandles = 8;

// A kept connection idle longer than this is not reused. It outlasts the agent's five-second
// wait, so that polling keeps one connection instead of a TLS handshake per poll; a server that
// has closed the connection meanwhile is noticed before the next request goes out on it
// (`Handle::keptConnectionClosed`).
constexpr long maximumIdleSeconds = 30;

// What one exchange collects while libcurl runs its callbacks on the calling thread.
struct Exchange {
    CURL* easy = nullptr;
    std::string body;
    int sends = 0;
    bool tooLarge = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t transferred = 0;
    std::stop_token stop;
};

size_t writeBody(char* data, size_t size, size_t count, void* userData) {
    auto* exchange = static_cast<Exchange*>(userData);
    const size_t length = size * count;
    if (length > HttpsTransport::maximumReplySize - exchange->body.size()) {
        exchange->tooLarge = true;
        return 0; // aborts the transfer
    }
    if (exchange->body.empty()) {
        // One allocation of the announced size instead of a chain of doubling copies.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0) {
            exchange->body.reserve(
                std::min(static_cast<std::size_t>(announced), HttpsTransport::maximumReplySize));
        }
    }
    exchange->body.append(data, length);
    exchange->lastActivity = Clock::now();
    return length;
}

size_t readHeader(char*, size_t size, size_t count, void* userData) {
    static_cast<Exchange*>(userData)->lastActivity = Clock::now();
    return size * count;
}

int progress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* exchange = static_cast<Exchange*>(userData);
    if (exchange->stop.stop_requested()) {
        return 1;
    }
    if (received + sent != exchange->transferred) {
        exchange->transferred = received + sent;
        exchange->lastActivity = Clock::now();
    }
    return 0;
}

// libcurl sends a request again on a new connection when a reused one closes before any reply
// (no option turns that off). The first copy may have been served: a poll would lease a job
// nobody sees, a pairing code would be spent. A second send ends the exchange instead.
int beforeRequest(void* userData, char*, char*, int, int) {
    auto* exchange = static_cast<Exchange*>(userData);
    return ++exchange->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Header lines may carry the device credential.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (auto* item = list; item != nullptr; item = item->next) {
            wipe(item->data, std::char_traits<char>::length(item->data));
        }
        curl_slist_free_all(list);
    }
    void append(const char* line) {
        auto* extended = curl_slist_append(list, line);
        if (extended == nullptr) {
            throw std::bad_alloc();
        }
        list = extended;
    }
};

[[noreturn]] void fail(const char* code) {
    throw SignerFailure(code);
}

enum class Ending { finished, stalled, cancelled };

} // namespace

// One easy handle inside its own multi handle: the multi handle owns the connection cache and
// lets a stop request wake the wait at once.
struct HttpsTransport::Handle {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();

    Handle() {
        if (multi == nullptr || easy == nullptr) {
            curl_easy_cleanup(easy);
            curl_multi_cleanup(multi);
            throw std::bad_alloc();
        }
    }
    ~Handle() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // What the handshake of this handle's newest connection showed.
    TlsObservation tls;

    // The connection the last exchange left in the cache; libcurl touches it only inside its
    // own calls, so between exchanges the descriptor stays its own.
    curl_socket_t kept = CURL_SOCKET_BAD;

    void rememberKeptConnection(bool finished) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        kept = finished && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK
                   ? socket
                   : CURL_SOCKET_BAD;
    }

    // An idle HTTP connection has nothing to read: anything there is the server's end of it,
    // a TLS close alert or the close itself. libcurl takes a pending alert for a live
    // connection and would send the next request into it.
    [[nodiscard]] bool keptConnectionClosed() const {
        if (kept == CURL_SOCKET_BAD) {
            return false;
        }
        char byte = 0;
        const auto read = ::recv(kept, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return read >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

struct HttpsTransport::State {
    explicit State(const ClientConfiguration& configuration)
        : extraTrust(configuration.extraCAFile, configuration.extraCAFileNamed),
          proxies(configuration.proxies ? configuration.proxies : systemProxySelector()) {}

    ExtraTrust extraTrust;
    CachedProxySelection proxies;
    std::mutex mutex;
    std::vector<std::unique_ptr<Handle>> idle;

    std::unique_ptr<Handle> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto handle = std::move(idle.back());
                idle.pop_back();
                if (!handle->keptConnectionClosed()) {
                    curl_easy_reset(handle->easy); // keeps the live connections
                    return handle;
                }
            }
        }
        return std::make_unique<Handle>();
    }

    void release(std::unique_ptr<Handle> handle) {
        std::lock_guard lock(mutex);
        if (idle.size() < maximumIdleHandles) {
            idle.push_back(std::move(handle));
        }
    }
};

HttpsTransport::HttpsTransport(ClientConfiguration configuration)
    : configuration_(std::move(configuration)) {
    initialiseCurl();
    state_ = std::make_unique<State>(configuration_);
}

HttpsTransport::~HttpsTransport() = default;

namespace {

// Runs the transfer on the calling thread until it ends, stalls or is stopped. A stop request
// wakes the wait at once.
Ending drive(CURLM* multi, const Exchange& exchange, std::chrono::milliseconds stallTimeout,
             CURLcode& result) {
    std::stop_callback wake(exchange.stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            return Ending::finished;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                }
            }
            return Ending::finished;
        }
        if (exchange.stop.stop_requested()) {
            return Ending::cancelled;
        }
        const auto idle = Clock::now() - exchange.lastActivity;
        if (idle >= stallTimeout) {
            return Ending::stalled;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stallTimeout - idle);
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(left.count(), 1000)),
                            nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            return Ending::finished;
        }
    }
}

// Every option of one exchange; a reused handle was reset before.
void configure(CURL* easy, const std::string& url, const std::string& body, curl_slist* headers,
               Exchange* exchange, const ClientConfiguration& configuration,
               const ExtraTrust& extraTrust, TlsObservation* tls, const ProxyRoute& route) {
    const auto timeout = static_cast<long>(configuration.exchangeTimeout.count());
    const auto stall = static_cast<long>(configuration.stallTimeout.count());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // HTTP/2's library keeps the header lines in memory of its own allocator, which the wiping
    // allocator does not reach: the device credential would stay in freed blocks.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(stall, timeout));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(HttpsTransport::maximumReplySize));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, exchange);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, exchange);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, maximumIdleSeconds);
    // A stop must not wait for a name lookup in the resolver's thread.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    extraTrust.apply(easy, tls);
    // Set even when empty: an empty proxy keeps libcurl from reading the environment itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

// A proxy that could not be reached was never handed the request: the next route may be tried.
bool proxyUnreachable(const ProxyRoute& route, CURLcode result) {
    return !route.direct() &&
           (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT);
}

[[noreturn]] void failWith(const char* code, const std::string& detail) {
    if (detail.empty()) {
        fail(code);
    }
    throw SignerFailure(code, std::nullopt, messageForCode(code) + " " + detail);
}

} // namespace

HttpReply HttpsTransport::post(const std::string& url, const std::string& body,
                               const std::vector<std::string>& headers,
                               std::stop_token stop) const {
    if (stop.stop_requested()) {
        throw Cancelled();
    }
    state_->extraTrust.requireUsable();
    HeaderList headerList;
    for (const auto& line : headers) {
        headerList.append(line.c_str());
    }
    headerList.append("Expect:"); // no header of libcurl's own beyond what HTTP needs

    const auto routes = state_->proxies.routes(url);
    for (std::size_t index = 0;; ++index) {
        const auto& route = routes[index];
        const bool last = index + 1 == routes.size();
        auto handle = state_->acquire();
        Exchange exchange;
        exchange.easy = handle->easy;
        exchange.stop = stop;
        configure(handle->easy, url, body, headerList.list, &exchange, configuration_,
                  state_->extraTrust, &handle->tls, route);

        CURLcode result = CURLE_OK;
        if (curl_multi_add_handle(handle->multi, handle->easy) != CURLM_OK) {
            fail("KESTO_NETWORK");
        }
        const Ending ending = drive(handle->multi, exchange, configuration_.stallTimeout, result);
        handle->rememberKeptConnection(ending == Ending::finished && result == CURLE_OK);
        curl_multi_remove_handle(handle->multi, handle->easy); // ends an unfinished transfer

        long status = 0;
        long connectStatus = 0;
        curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(handle->easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
        curl_easy_setopt(handle->easy, CURLOPT_HTTPHEADER, nullptr);
        const std::string failedIssuer = handle->tls.failedIssuer;
        if (configuration_.reuseConnections) {
            state_->release(std::move(handle));
        }

        if (ending == Ending::cancelled ||
            (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
            throw Cancelled();
        }
        if (proxyUnreachable(route, result)) {
            state_->proxies.forget(url);
            if (!last) {
                continue;
            }
            failWith("PROXY_UNREACHABLE", "Прокси: " + route.shown() + ".");
        }
        // Some proxies (tinyproxy) answer wrong credentials with 401 instead of 407; to a
        // tunnel request both can only mean the proxy's own sign-in.
        if (connectStatus == 407 || connectStatus == 401) {
            failWith("PROXY_AUTH_REQUIRED", "Прокси: " + route.shown() + " (ответ " +
                                                std::to_string(connectStatus) + ").");
        }
        if (connectStatus >= 400 && connectStatus < 500) {
            throw SignerFailure(
                "PROXY_REFUSED", std::nullopt,
                "Прокси-сервер " + route.shown() + " не пропустил соединение с KESTO (ответ " +
                    std::to_string(connectStatus) + "). Обратитесь к администратору сети.");
        }
        if (ending == Ending::stalled || result == CURLE_OPERATION_TIMEDOUT) {
            state_->proxies.forget(url);
            fail("KESTO_TIMEOUT");
        }
        if (result == CURLE_PEER_FAILED_VERIFICATION) {
            failWith("TLS_UNTRUSTED",
                     failedIssuer.empty()
                         ? std::string()
                         : "Сервер предъявил сертификат, выданный «" + failedIssuer + "».");
        }
        // Origins are https only, so an unsupported protocol can only be a reply that is not
        // HTTP.
        if (exchange.tooLarge || result == CURLE_FILESIZE_EXCEEDED ||
            result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL) {
            fail("RESPONSE_FORMAT");
        }
        if (result != CURLE_OK) {
            // A computer that moved into a network with a proxy finds it on the next request.
            state_->proxies.forget(url);
            fail("KESTO_NETWORK");
        }
        return HttpReply{status, std::move(exchange.body)};
    }
}

} // namespace kesto
