#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/client_configuration.hpp"

namespace kesto {

// One plain request to the service's origin, through the HTTPS client's own set-up (libcurl's
// allocator, trust, proxy selection, protocol): how it is reached, can it be reached, is its
// TLS certificate trusted and by which root, and what time does it say it is. Sends no
// credential and no body.
struct ServiceProbe {
    enum class Outcome {
        answered,
        unreachable,
        untrusted,
        timedOut,
        proxyUnreachable,
        proxyRefused,
        caFileRefused
    } outcome = Outcome::unreachable;
    std::string detail;              // libcurl's description of a failure, or the refusal
    std::optional<long> skewSeconds; // the service's Date minus this computer's clock

    std::string proxy;       // the route taken, credentials left out ("напрямую" for none)
    std::string proxySource; // where the system's answer came from
    long proxyStatus = 0;    // the proxy's answer to the tunnel request

    // Subject and issuer of each certificate the service presented, its own first.
    std::vector<std::pair<std::string, std::string>> presented;
    std::string failedIssuer; // the issuer that could not be verified
    std::string anchor;       // the root the chain was verified up to
    bool anchoredByOrganisation = false;
};

[[nodiscard]] ServiceProbe probeService(const ClientConfiguration& configuration);

} // namespace kesto
