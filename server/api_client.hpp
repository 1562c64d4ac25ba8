#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/client_configuration.hpp"
#include "server/https_transport.hpp"
#include "server/kesto_service.hpp"

namespace kesto {

// A reply as the client reads it: the object of a 2xx reply; APIError with the object (or an
// empty one) for any other status; "RESPONSE_FORMAT" for a 2xx reply that is no JSON object.
// The body is wiped.
[[nodiscard]] Json readReply(long status, std::string& body);

// The only component that talks to the service: one JSON object per POST to one of two
// endpoints, with the guards against sending local secrets and oversized bodies. Immutable
// after creation and safe for concurrent calls.
class APIClient final : public KestoService {
public:
    static constexpr std::size_t maximumRequestSize = 3'145'728;

    explicit APIClient(ClientConfiguration configuration = ClientConfiguration::fromSettings());

    [[nodiscard]] Json call(std::string_view endpoint, const Json& body,
                            const std::optional<std::string>& bearer,
                            std::stop_token stop) override;
    [[nodiscard]] Json agent(const Connection& connection, const Json& body,
                             std::stop_token stop) override;
    [[nodiscard]] DeviceStatus status(const Connection& connection, std::stop_token stop) override;

private:
    HttpsTransport transport_;
};

} // namespace kesto
