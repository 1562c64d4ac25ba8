#include "tests/server/raw_tls_server.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kesto::testing {

RawTLSServer::RawTLSServer(const TestPKI& pki, std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ >= 0) {
        (void)fcntl(listener_, F_SETFD, FD_CLOEXEC);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw TLS server: cannot listen");
    }
    port_ = ntohs(address.sin_port);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, pki.serverCertificate());
    SSL_CTX_use_PrivateKey(context, pki.serverKey());
    thread_ = std::thread([this, context, answer = std::move(answer)] {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 30'000) == 1) {
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0) {
                SSL_CTX_free(context);
                return;
            }
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, peer);
            if (SSL_accept(ssl) == 1) {
                char request[4096];
                (void)SSL_read(ssl, request, sizeof(request));
                if (!answer.empty()) {
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(peer);
        }
        SSL_CTX_free(context);
    });
}

RawTLSServer::~RawTLSServer() {
    shutdown(listener_, SHUT_RDWR); // ends the wait when nobody connected
    thread_.join();
    close(listener_);
}

std::string RawTLSServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

} // namespace kesto::testing
