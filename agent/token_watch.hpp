#pragma once

#include <chrono>
#include <memory>

#include "agent/agent_holds.hpp"

namespace kesto {

// Follows the smart-card service (PC/SC) for readers and cards coming and going and has the
// agent ask again whether the paired key is reachable. It waits inside the service's own
// blocking call, so it costs nothing while nothing changes. Without a smart-card service it
// ends at once and the key counts as present.
class TokenWatch {
public:
    virtual ~TokenWatch() = default; // ends the wait and joins its thread
};

// A service that goes away while followed is looked for again every `retry`.
[[nodiscard]] std::unique_ptr<TokenWatch>
watchTokens(AgentHolds& holds, std::chrono::milliseconds retry = std::chrono::seconds(30));

// Whether a smart-card service answers; only then can a token be missing (a key in a file
// container counts as present).
[[nodiscard]] bool smartCardServiceRunning();

} // namespace kesto
