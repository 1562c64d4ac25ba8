#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/agent_holds.hpp"
#include "agent/history_file.hpp"
#include "agent/job_event.hpp"
#include "agent/signing_cycle.hpp"
#include "agent/sleep_inhibitor.hpp"

namespace kesto {

// The agent's pauses between cycles; tests shorten them.
struct SigningWaits {
    std::chrono::milliseconds afterSuccess{5000};
    std::chrono::milliseconds afterFailure{10000};
};

// The background worker of a finished connection: an actor whose loop runs one signing cycle
// at a time on a thread of its own, and reports only by pausing the saved connection.
class SigningAgent {
public:
    SigningAgent(KestoService& api, ConnectionVault& vault, LocalSigner& signer,
                 std::filesystem::path root, SigningWaits waits = {});
    ~SigningAgent(); // stops the loop
    SigningAgent(const SigningAgent&) = delete;
    SigningAgent& operator=(const SigningAgent&) = delete;

    // Tells `observer` what the loop does with each job, from the loop's thread. Call before
    // `start`.
    void observe(JobObserver observer);

    // Starts the loop for the connection; does nothing while a loop exists (even one that has
    // ended after a revocation) and for a pending connection. A paused connection gets the loop
    // too, so that outcomes journaled before a restart are still handed in; it never polls.
    void start(const Connection& connection);

    // Cancels the loop and returns once it has ended, also when another stop is ending it; a
    // cycle waiting on the service or the signer ends at once. Does nothing when stopped.
    void stop();

    // What keeps the agent from taking new jobs for now, and wakes it for the next cycle.
    [[nodiscard]] AgentHolds& holds() noexcept { return holds_; }

    // Delays the system's sleep around each signature; null for none. Call before `start`;
    // the inhibitor must outlive the loop.
    void inhibitSleepWith(SleepInhibitor* inhibitor);

    // Hands in what the connection's journal holds, once, on the calling thread, writing each
    // handed-in outcome to the history as the loop does: the hand-in of a logout. Only while
    // stopped (a running loop hands in by itself: false at once). True when nothing is left.
    [[nodiscard]] bool handIn(const Connection& connection, std::stop_token stop);

    // Whether a loop exists (running, or ended by revocation and not yet stopped).
    [[nodiscard]] bool started() const;

private:
    void run(const Connection& connection, std::stop_token stop);
    // Asks the signer about the paired key when a check is due, and holds or lets go.
    void checkToken(const Connection& connection, const std::stop_token& stop);

    LocalSigner& signer_;
    HistoryFile history_; // written only by the loop's thread
    SigningCycle cycle_;  // touched only by the loop's thread
    SigningWaits waits_;
    AgentHolds holds_;
    std::mutex stopping_; // held by a stop for as long as it joins, taken before `mutex_`
    mutable std::mutex mutex_;
    std::optional<std::jthread> loop_;
};

} // namespace kesto
