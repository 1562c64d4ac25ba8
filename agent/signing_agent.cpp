#include "agent/signing_agent.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/failure.hpp"
#include "server/protocol.hpp"

namespace kesto {
namespace {

// Between looks at a locked secret store, which ask nothing of the service: signing goes on
// this soon after the user unlocks it.
constexpr std::chrono::milliseconds lockedLook{2000};

} // namespace

SigningAgent::SigningAgent(KestoService& api, ConnectionVault& vault, LocalSigner& signer,
                           std::filesystem::path root, SigningWaits waits)
    : signer_(signer), history_(historyDirectory(root)),
      cycle_(api, vault, signer, std::move(root)), waits_(waits) {
    cycle_.recordTo(&history_);
    cycle_.heldBy(&holds_);
}

SigningAgent::~SigningAgent() {
    stop();
}

void SigningAgent::observe(JobObserver observer) {
    std::lock_guard lock(mutex_);
    cycle_.observe(std::move(observer));
}

void SigningAgent::start(const Connection& connection) {
    // A loop still being stopped elsewhere would share the journal with the new one.
    std::lock_guard stopping(stopping_);
    std::lock_guard lock(mutex_);
    // A paused connection is started as well: a pause saved just before the process ended
    // would otherwise keep its journaled outcome from ever being handed in. Paused, the cycle
    // only delivers.
    if (loop_ || connection.enrollment) {
        return;
    }
    // The key is asked about afresh for every loop.
    holds_.recheckToken();
    loop_.emplace([this, connection](std::stop_token stop) { run(connection, stop); });
}

void SigningAgent::stop() {
    // A second stop returns only once the first one has joined the loop.
    std::lock_guard stopping(stopping_);
    std::optional<std::jthread> loop;
    {
        std::lock_guard lock(mutex_);
        loop.swap(loop_);
    }
    if (loop) {
        loop->request_stop();
        loop->join();
        cycle_.closeJournal();
        // What the loop found about its key says nothing about the next one's.
        holds_.set(Hold::tokenAbsent, false);
    }
}

void SigningAgent::inhibitSleepWith(SleepInhibitor* inhibitor) {
    std::lock_guard lock(mutex_);
    cycle_.inhibitSleepWith(inhibitor);
}

bool SigningAgent::handIn(const Connection& connection, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (loop_) {
        return false;
    }
    struct Closing {
        SigningCycle& cycle;
        ~Closing() { cycle.closeJournal(); }
    } closing{cycle_};
    return cycle_.handIn(connection, std::move(stop));
}

bool SigningAgent::started() const {
    std::lock_guard lock(mutex_);
    return loop_.has_value();
}

void SigningAgent::checkToken(const Connection& connection, const std::stop_token& stop) {
    if (!holds_.takeTokenCheck()) {
        return;
    }
    bool reachable = true;
    try {
        reachable = signer_.keyReachable(connection.certificate, stop);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // Unknown counts as present: signing would name the failure and pause.
    }
    holds_.set(Hold::tokenAbsent, !reachable);
}

void SigningAgent::run(const Connection& connection, std::stop_token stop) {
    // The thread's boundary: every failure becomes a wait, a pause or the end of the loop.
    while (!stop.stop_requested()) {
        auto wait = waits_.afterSuccess;
        try {
            checkToken(connection, stop);
            cycle_.cycle(connection, stop);
        } catch (const Cancelled&) {
            return;
        } catch (const APIError&) {
            if (protocol::revoked(std::current_exception())) {
                try {
                    cycle_.pause(connection, "CONNECTION_REVOKED");
                } catch (...) {
                }
                return;
            }
            wait = waits_.afterFailure;
        } catch (const SignerFailure& failure) {
            // Locked, the connection is still there: the cycle stopped before any poll.
            wait = failure.code() == "KEYCHAIN_LOCKED" ? std::min(waits_.afterFailure, lockedLook)
                                                       : waits_.afterFailure;
        } catch (...) {
            wait = waits_.afterFailure;
        }
        if (!holds_.wait(wait, stop)) {
            return;
        }
    }
}

} // namespace kesto
