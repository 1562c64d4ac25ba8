#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "agent/agent_holds.hpp"
#include "agent/job_event.hpp"
#include "agent/job_history.hpp"
#include "agent/sleep_inhibitor.hpp"
#include "core/records.hpp"
#include "server/kesto_service.hpp"
#include "storage/connection_vault.hpp"
#include "storage/job_journal.hpp"
#include "worker/local_signer.hpp"

namespace kesto {

// One pass of background signing for a finished connection: hand in what the journal holds,
// poll, check, journal, sign, journal the outcome, hand it in. Every failure of a document or
// of the signer pauses the connection; nothing here ever resumes it or signs a job twice.
// Not thread-safe: the signing agent's loop is its only caller.
class SigningCycle {
public:
    SigningCycle(KestoService& api, ConnectionVault& vault, LocalSigner& signer,
                 std::filesystem::path root);

    // Throws Cancelled once stop is requested, "SAVED_CONNECTION_CHANGED" when the saved
    // connection is no longer this one, and every failure of the service, the journal, the
    // vault or a refused job.
    void cycle(const Connection& connection, std::stop_token stop);

    // Hands in every journaled outcome; a job without one is handed in as failed. Stops at the
    // first failure other than 409, leaving that job and the later ones journaled; a refusal
    // that is neither transient nor a revocation pauses with "DELIVERY_REFUSED".
    void deliver(const Connection& connection, JobJournal& journal, std::stop_token stop);

    // One attempt at `deliver` for the connection's journal, its failures ending the attempt;
    // true when the journal is empty afterwards. Throws what opening the journal throws.
    [[nodiscard]] bool handIn(const Connection& connection, std::stop_token stop);

    // Saves the connection as paused with the reason and tells the observer; one already paused
    // with that reason is left as it is. True when it saved. Throws "SAVED_CONNECTION_CHANGED"
    // when the saved connection is another one.
    bool pause(const Connection& connection, const std::string& reason);

    // Told about every job and pause from here on; empty for nobody.
    void observe(JobObserver observer) { observer_ = std::move(observer); }

    // Closes the journal the cycles keep open.
    void closeJournal() noexcept { journal_.reset(); }
    // Writes every job's events to the history from here on; null for none.
    void recordTo(JobHistory* history) { history_ = history; }
    // Polls only while none of these holds; null for never held.
    void heldBy(const AgentHolds* holds) { holds_ = holds; }
    // Keeps the computer awake from a job's journaling to its outcome's; null for no lock.
    void inhibitSleepWith(SleepInhibitor* inhibitor) { inhibitor_ = inhibitor; }

private:
    // deliver; an unreadable journal entry is set aside and pauses with "LOCAL_STORAGE_FAILED".
    void deliverOrPause(const Connection& connection, JobJournal& journal, std::stop_token stop);
    [[nodiscard]] bool pausedFor(const Connection& connection, const std::string& reason);

    // The journal kept open from the last cycle while it is still this connection's and
    // private; otherwise opened afresh.
    JobJournal& journalFor(const Connection& connection);

    // The saved connection if it is still this one.
    [[nodiscard]] std::optional<Connection> sameSaved(const Connection& connection);

    KestoService& api_;
    ConnectionVault& vault_;
    LocalSigner& signer_;
    std::filesystem::path root_;
    JobObserver observer_;
    std::optional<JobJournal> journal_;
    JobHistory* history_ = nullptr;
    const AgentHolds* holds_ = nullptr;
    SleepInhibitor* inhibitor_ = nullptr;

    void report(JobEvent::Kind kind, std::optional<Uuid> job, std::string reason = {}) const;
    // Builds a history line and records it; nothing that goes wrong here reaches signing.
    template <class Build> void record(Build build) const noexcept {
        if (history_ == nullptr) {
            return;
        }
        try {
            history_->record(build());
        } catch (...) {
            historyLineFailed();
        }
    }
    static void historyLineFailed() noexcept;
};

} // namespace kesto
