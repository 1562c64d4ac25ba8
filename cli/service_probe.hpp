#pragma once

#include <optional>
#include <string>

namespace kesto::cli {

// One plain request to the service's origin: can it be reached, is its TLS certificate
// trusted, and what time does it say it is. Sends no credential and no body.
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

[[nodiscard]] ServiceProbe probeService(const std::string& origin, const std::string& extraCAFile);

} // namespace kesto::cli
