#pragma once

#include <memory>

#include "agent/agent_holds.hpp"

namespace kesto {

// Starts the signing agent's next cycle at once when the network may have come back: the
// system reports full connectivity again or the default route changed (a VPN came up, another
// network was joined). Only the system's notifications drive it; nothing polls.
class NetworkWatch {
public:
    virtual ~NetworkWatch() = default;
};

// The system's watch, on the main thread's event loop; inert where the system tells nothing.
[[nodiscard]] std::unique_ptr<NetworkWatch> watchNetwork(AgentHolds& holds);

} // namespace kesto
