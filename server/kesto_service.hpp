#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace kesto {

// The service as the enrollment and the agent see it; APIClient is the real one.
class KestoService {
public:
    virtual ~KestoService() = default;

    // One exchange with the endpoint "identity" or "remote". Returns the reply object; throws
    // SignerFailure, APIError, or Cancelled once stop is requested.
    [[nodiscard]] virtual Json call(std::string_view endpoint, const Json& body,
                                    const std::optional<std::string>& bearer,
                                    std::stop_token stop) = 0;

    // A "remote" call with the connection's device credential as bearer.
    [[nodiscard]] virtual Json agent(const Connection& connection, const Json& body,
                                     std::stop_token stop) = 0;

    // The device's status as the service sees it, checked against the connection.
    [[nodiscard]] virtual DeviceStatus status(const Connection& connection,
                                              std::stop_token stop) = 0;
};

} // namespace kesto
