// After an authorised request the HTTPS client leaves no copy of the device credential in the
// process's memory: neither in its header lines nor in the buffers libcurl grows and frees.
// The service runs in a process of its own, so that only the client's memory is searched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stop_token>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "server/https_transport.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/server/memory_search.hpp"
#include "tests/server/test_pki.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using kesto::testing::authorisation;
using kesto::testing::copiesInMemory;
using kesto::testing::maskedCredential;

namespace {

// A server that takes HTTP/2 whenever the client offers it, in a process of its own. Over
// HTTP/2 it closes the connection once the request is in; over HTTP/1.1 it answers 200.
class HTTP2Server {
public:
    explicit HTTP2Server(const kesto::testing::TestPKI& pki) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        pid_ = ::fork();
        if (pid_ == 0) {
            serve(pki);
            ::_exit(0);
        }
        ::close(listener_);
    }
    ~HTTP2Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HTTP2Server(const HTTP2Server&) = delete;
    HTTP2Server& operator=(const HTTP2Server&) = delete;

    [[nodiscard]] std::string origin() const {
        return "https://127.0.0.1:" + std::to_string(port_);
    }

private:
    static int preferHTTP2(SSL*, const unsigned char** out, unsigned char* outLength,
                           const unsigned char* offered, unsigned int offeredLength, void*) {
        static const unsigned char ours[] = "\x02h2\x08http/1.1";
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outLength, ours, sizeof ours - 1, offered,
                                  offeredLength) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    [[noreturn]] void serve(const kesto::testing::TestPKI& pki) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, pki.serverCertificate());
        SSL_CTX_use_PrivateKey(context, pki.serverKey());
        SSL_CTX_set_alpn_select_cb(context, preferHTTP2, nullptr);
        for (;;) {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) {
                ::_exit(1);
            }
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, peer);
            if (SSL_accept(ssl) == 1) {
                const unsigned char* protocol = nullptr;
                unsigned int length = 0;
                SSL_get0_alpn_selected(ssl, &protocol, &length);
                char request[16384];
                (void)SSL_read(ssl, request, sizeof request);
                if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") {
                    static constexpr std::string_view answer =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(peer);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(CredentialCopies, NoneIsLeftWhenTheServerOffersHTTP2) {
    const kesto::testing::TestPKI pki;
    const HTTP2Server server(pki);
    ClientConfiguration configuration;
    configuration.origin = server.origin();
    configuration.extraCAFile = pki.caFile().string();
    configuration.reuseConnections = false;
    HttpsTransport transport(configuration);

    const auto hidden = maskedCredential();
    auto headers = authorisation(hidden);
    ASSERT_EQ(copiesInMemory(hidden), 1) << "the search does not see the header line";
    for (int call = 0; call < 2; ++call) {
        try {
            const auto reply =
                transport.post(server.origin() + "/api/remote-signing",
                               R"({"action":"device_status"})", headers, std::stop_token());
            EXPECT_EQ(reply.status, 200) << "not answered over HTTP/1.1";
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the exchange went over HTTP/2: " << error.what();
        }
    }
    wipe(headers[0]);
    EXPECT_EQ(copiesInMemory(hidden), 0);
}

TEST(CredentialCopies, NoneIsLeftAfterAnAuthorisedRequest) {
    kesto::testing::TemporaryDirectory folder;
    test::DevServiceProcess service(folder.path());
    HttpsTransport transport(service.configuration());

    const auto hidden = maskedCredential();
    ASSERT_EQ(copiesInMemory(hidden), 0);
    auto headers = authorisation(hidden);
    ASSERT_EQ(copiesInMemory(hidden), 1) << "the search does not see the header line";

    for (int call = 0; call < 3; ++call) {
        const auto reply =
            transport.post(service.origin() + "/api/remote-signing",
                           R"({"action":"device_status"})", headers, std::stop_token());
        EXPECT_GT(reply.status, 0);
    }
    wipe(headers[0]);
    EXPECT_EQ(copiesInMemory(hidden), 0);
}

} // namespace
