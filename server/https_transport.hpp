#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "server/client_configuration.hpp"

namespace kesto {

// One reply of the service as it came off the wire.
struct HttpReply {
    long status = 0;
    std::string body;
};

// libcurl under the HTTPS client: reaches the service the way the system's proxy settings say,
// POSTs one body, never follows redirects, keeps no cookies,
// enforces the reply limit while receiving and turns transport failures into the system's
// failures. Safe for concurrent use; idle handles keep their connections for the next call.
class HttpsTransport {
public:
    static constexpr std::size_t maximumReplySize = 16'777'216;

    explicit HttpsTransport(ClientConfiguration configuration);
    ~HttpsTransport();
    HttpsTransport(const HttpsTransport&) = delete;
    HttpsTransport& operator=(const HttpsTransport&) = delete;

    // Sends exactly the given header lines besides what HTTP itself needs, through the routes
    // the system's proxy settings give for `url`, in their order. Throws Cancelled,
    // SignerFailure "KESTO_TIMEOUT", "RESPONSE_FORMAT" (not HTTP, reply too large),
    // "PROXY_UNREACHABLE", "PROXY_AUTH_REQUIRED" (407), "PROXY_REFUSED" (another 4xx to the
    // proxy request), "TLS_UNTRUSTED" (naming the issuer the server presented),
    // "CA_FILE_REFUSED" or "KESTO_NETWORK".
    [[nodiscard]] HttpReply post(const std::string& url, const std::string& body,
                                 const std::vector<std::string>& headers,
                                 std::stop_token stop) const;

    const ClientConfiguration& configuration() const noexcept { return configuration_; }

private:
    struct Handle;
    struct State;

    ClientConfiguration configuration_;
    std::unique_ptr<State> state_;
};

} // namespace kesto
