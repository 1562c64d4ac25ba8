// The HTTPS transport against faults of the network around it. The name lookup is replaced for
// two test names, so this file is a program of its own.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "server/https_transport.hpp"
#include "tests/server/service_fixture.hpp"

namespace {

constexpr const char* slowName = "slow.kesto.test";
constexpr const char* otherName = "other.kesto.test";

// A lookup of slowName blocks until released.
struct SlowResolver {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void block() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void awaitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
};

SlowResolver& slowResolver() {
    static SlowResolver resolver;
    return resolver;
}

} // namespace

// Replaces the C library's lookup for libcurl's resolver thread.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, slowName) == 0) {
        slowResolver().block();
        return EAI_NONAME;
    }
    if (node != nullptr && std::strcmp(node, otherName) == 0) {
        node = "127.0.0.1";
    }
    return real(node, service, hints, result);
}

namespace kesto {
namespace {

using testing::outcomeOf;

std::string portOf(const std::string& origin) {
    return origin.substr(origin.rfind(':') + 1);
}

TEST(TransportTest, AStopDoesNotWaitForTheNameLookup) {
    testing::ServiceFixture service;
    auto configuration = service.configuration();
    configuration.origin = std::string("https://") + slowName;
    HttpsTransport transport(configuration);
    std::stop_source stop;
    std::atomic<bool> releasedBeforeReturn{false};
    auto call = std::async(std::launch::async, [&] {
        const auto outcome = outcomeOf(
            [&] { (void)transport.post(configuration.origin, "{}", {}, stop.get_token()); });
        std::lock_guard lock(slowResolver().mutex);
        releasedBeforeReturn = slowResolver().released;
        return outcome;
    });
    slowResolver().awaitEntered();
    stop.request_stop();
    // Without the fix the call waits for the lookup: a watchdog ends that wait for it.
    std::jthread watchdog([&](std::stop_token ended) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, ended, std::chrono::seconds(30), [] { return false; });
        slowResolver().release();
    });
    EXPECT_EQ(call.get(), "Cancelled");
    EXPECT_FALSE(releasedBeforeReturn.load()) << "the stop waited for the resolver";
    watchdog.request_stop();
    watchdog.join();
    slowResolver().release();
}

TEST(TransportTest, RefusesACertificateForAnotherHostName) {
    testing::ServiceFixture service;
    const auto port = portOf(service.server.origin());
    auto configuration = service.configuration();
    HttpsTransport transport(configuration);
    EXPECT_EQ(
        outcomeOf([&] { (void)transport.post("https://localhost:" + port + "/", "{}", {}, {}); }),
        "ok");
    EXPECT_EQ(outcomeOf([&] {
                  (void)transport.post(std::string("https://") + otherName + ":" + port + "/", "{}",
                                       {}, {});
              }),
              "TLS_UNTRUSTED");
    EXPECT_EQ(service.server.received().size(), 1u);
}

// Serves the first request of its first connection, then closes that connection: when the next
// request has arrived on it, unanswered, or at once with a TLS close alert, as a server whose
// keep-alive time ran out does. Later connections are answered. Counts every request it read.
class ClosingKeptConnectionServer {
public:
    enum class Closing { onNextRequest, whenIdle };

    ClosingKeptConnectionServer(const testing::TestPKI& pki, Closing closing) : closing_(closing) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, pki.serverCertificate());
        SSL_CTX_use_PrivateKey(context_, pki.serverKey());
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingKeptConnectionServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    void awaitFirstClosed() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return firstClosed_; });
    }

private:
    static constexpr std::string_view ok =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

    // Reads one whole request; false when the peer closed first.
    bool readRequest(SSL* ssl) {
        std::string data;
        char buffer[4096];
        for (;;) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                const auto length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
                if (data.size() >= end + 4 + length) {
                    ++requests_;
                    return true;
                }
            }
            const int count = SSL_read(ssl, buffer, sizeof buffer);
            if (count <= 0) {
                return false;
            }
            data.append(buffer, static_cast<std::size_t>(count));
        }
    }

    void serve() {
        for (bool first = true;; first = false) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 30'000) != 1) {
                return;
            }
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0) {
                return;
            }
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, peer);
            if (SSL_accept(ssl) == 1 && readRequest(ssl)) {
                SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
                if (first && closing_ == Closing::onNextRequest) {
                    (void)readRequest(ssl); // and closes without a word
                } else if (first) {
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
            close(peer);
            if (first) {
                std::lock_guard lock(mutex_);
                firstClosed_ = true;
                changed_.notify_all();
            }
        }
    }

    Closing closing_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool firstClosed_ = false;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The transport against one such server; `post` gives the outcome of one request.
struct KeptConnectionCase {
    explicit KeptConnectionCase(ClosingKeptConnectionServer::Closing closing)
        : server(pki, closing), transport(configuration(server.origin(), pki)) {}

    static ClientConfiguration configuration(const std::string& origin,
                                             const testing::TestPKI& pki) {
        ClientConfiguration configuration;
        configuration.origin = origin;
        configuration.extraCAFile = pki.caFile().string();
        return configuration;
    }
    std::string post(const char* body) {
        return outcomeOf(
            [&] { (void)transport.post(server.origin() + "/api/remote-signing", body, {}, {}); });
    }

    testing::TestPKI pki;
    ClosingKeptConnectionServer server;
    HttpsTransport transport;
};

TEST(TransportTest, ARequestGoesOutAtMostOnceWhenAKeptConnectionCloses) {
    KeptConnectionCase kept(ClosingKeptConnectionServer::Closing::onNextRequest);

    EXPECT_EQ(kept.post(R"({"action":"poll"})"), "ok");
    EXPECT_EQ(kept.post(R"({"action":"pair"})"), "KESTO_NETWORK");
    EXPECT_EQ(kept.server.requests(), 2) << "the second request was sent again";

    // The connection is gone, a new one serves the next call.
    EXPECT_EQ(kept.post(R"({"action":"poll"})"), "ok");
    EXPECT_EQ(kept.server.requests(), 3);
}

TEST(TransportTest, AKeptConnectionTheServerClosedWhileIdleIsNotUsed) {
    KeptConnectionCase kept(ClosingKeptConnectionServer::Closing::whenIdle);

    EXPECT_EQ(kept.post(R"({"action":"poll"})"), "ok");
    kept.server.awaitFirstClosed();
    EXPECT_EQ(kept.post(R"({"action":"poll"})"), "ok");
    EXPECT_EQ(kept.server.requests(), 2);
}

} // namespace
} // namespace kesto
