#pragma once

#include <memory>

#include "agent/agent_holds.hpp"
#include "agent/sleep_inhibitor.hpp"

namespace kesto {

// Follows the system's sleep for the signing agent: once sleep is announced the agent takes
// no new job, on wake it polls at once, and each signature gets a lock that delays sleep until
// its outcome is journaled. Nothing of it runs while the system neither sleeps nor wakes.
class PowerWatch : public SleepInhibitor {
public:
    ~PowerWatch() override = default;
};

// The system's watch, on the main thread's event loop; inert where the system offers none
// (no system bus, no login manager).
[[nodiscard]] std::unique_ptr<PowerWatch> watchPower(AgentHolds& holds);

} // namespace kesto
