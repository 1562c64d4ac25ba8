#pragma once

#include <optional>
#include <string>

#include "server/client_configuration.hpp"

namespace kesto {

// One plain request to the service's origin, through the HTTPS client's own set-up (libcurl's
// allocator, trust, protocol): can it be reached, is its TLS certificate trusted, and what time
// does it say it is. Sends no credential and no body.
struct ServiceProbe {
    enum class Outcome {
        answered,
        unreachable,
        untrusted,
        timedOut
    } outcome = Outcome::unreachable;
    std::string detail;              // libcurl's description of a failure
    std::optional<long> skewSeconds; // the service's Date minus this computer's clock
};

[[nodiscard]] ServiceProbe probeService(const ClientConfiguration& configuration);

} // namespace kesto
