#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/uuid.hpp"

namespace kesto {

// What the signing agent did with a job, for a front-end's log. Carries no document bytes,
// PIN or credential.
struct JobEvent {
    enum class Kind {
        received,        // a job was leased and passed its checks
        signatureMade,   // the job was signed
        signatureFailed, // signing failed; `reason` is the failure code
        delivered,       // the service accepted the outcome
        paused,          // the connection was paused; `reason` is the pause code
    };
    Kind kind = Kind::received;
    std::optional<Uuid> job; // absent for a pause
    std::string reason;
};

// Called on the agent's thread; must not block.
using JobObserver = std::function<void(const JobEvent&)>;

} // namespace kesto
