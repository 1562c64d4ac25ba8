#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/records.hpp"

namespace kesto {

// What a running connection waits for: the computer's own states, not failures.
enum class Waiting {
    nothing,
    network, // the service cannot be reached
    token,   // the paired certificate's key cannot be reached
};

// Whether the failure is the service not answering at all (no connection, no reply in time):
// the network is waited for, not reported as a failure.
[[nodiscard]] bool unreachable(const std::exception_ptr& error);

// What the computer itself knows beside the saved connection and the service's status.
struct SigningConditions {
    bool storeLocked = false; // the secret store was locked at the last read
    Waiting waiting = Waiting::nothing;
};

// The state of signing a user is told, whichever front-end tells it.
struct SigningState {
    enum class Kind {
        storeLocked, // the saved connection cannot be read; signing goes on once it is unlocked
        none,        // nothing saved
        enrollment,  // the pairing is saved, the service has not taken it yet
        paused,      // stopped until the computer is paired again, for `reason`
        revoked,     // the service no longer knows the computer
        tokenAbsent, // the key of `certificate` cannot be reached
        noNetwork,   // the service cannot be reached
        confirming,  // waiting for the service to see the computer online
        active,
    };

    Kind kind = Kind::none;
    // paused and revoked: the failure code the stop is told with.
    std::string reason;
    // paused: only by the user's logout under way, with no reason of its own and none from the
    // service.
    bool byUser = false;
    // tokenAbsent: the paired certificate's subject.
    std::string certificate;

    // Signing is stopped until the computer is paired again.
    [[nodiscard]] bool stopped() const noexcept {
        return kind == Kind::paused || kind == Kind::revoked;
    }

    bool operator==(const SigningState&) const = default;
};

// The first state that holds, in the order of `Kind`: a locked store hides everything else, a
// saved pause or a pause the service reports outranks what the computer waits for, and only a
// status that says so makes a connection active. A status left from before a logout never makes
// a computer with nothing saved anything but `none`.
[[nodiscard]] SigningState signingState(const std::optional<Connection>& connection,
                                        const std::optional<DeviceStatus>& status,
                                        SigningConditions conditions = {});

} // namespace kesto
