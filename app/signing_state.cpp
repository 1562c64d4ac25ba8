#include "app/signing_state.hpp"

#include "core/caught_failure.hpp"

namespace kesto {
namespace {

// What a pause is told with when it has no reason of its own: the service paused the computer,
// or a logout paused it on its way out.
constexpr const char* defaultPauseReason = "SIGNING_PAUSED";

} // namespace

bool unreachable(const std::exception_ptr& error) {
    const auto code = failureCode(error);
    return code == "KESTO_NETWORK" || code == "KESTO_TIMEOUT";
}

SigningState signingState(const std::optional<Connection>& connection,
                          const std::optional<DeviceStatus>& status, SigningConditions conditions) {
    using Kind = SigningState::Kind;
    if (conditions.storeLocked) {
        return {.kind = Kind::storeLocked};
    }
    if (!connection) {
        return {.kind = Kind::none};
    }
    if (connection->enrollment) {
        return {.kind = Kind::enrollment};
    }
    if (connection->paused && connection->pauseReason) {
        const auto& reason = *connection->pauseReason;
        return {.kind = reason == "CONNECTION_REVOKED" ? Kind::revoked : Kind::paused,
                .reason = reason};
    }
    const bool servicePaused = status && status->paused;
    if (connection->paused || servicePaused) {
        return {.kind = Kind::paused, .reason = defaultPauseReason, .byUser = !servicePaused};
    }
    switch (conditions.waiting) {
    case Waiting::token:
        return {.kind = Kind::tokenAbsent, .certificate = connection->certificate.subject};
    case Waiting::network:
        return {.kind = Kind::noNetwork};
    case Waiting::nothing:
        break;
    }
    return {.kind = status && status->online ? Kind::active : Kind::confirming};
}

} // namespace kesto
