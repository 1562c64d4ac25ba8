#include "agent/signing_cycle.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "core/failure.hpp"
#include "server/protocol.hpp"

namespace kesto {
namespace {

[[noreturn]] void changed() {
    throw SignerFailure("SAVED_CONNECTION_CHANGED");
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw Cancelled();
    }
}

// A refusal of an outcome that asking again will not change: neither a revoked credential nor
// a transient failure (409 counts as delivered).
bool refusedForGood(const APIError& error) {
    return error.status() != 401 && error.status() != 403 &&
           !transient(std::make_exception_ptr(error));
}

SigningResult failedResult(const SigningJob& job) {
    return SigningResult{.jobId = job.id, .lease = job.lease, .failed = true};
}

} // namespace

SigningCycle::SigningCycle(KestoService& api, ConnectionVault& vault, LocalSigner& signer,
                           std::filesystem::path root)
    : api_(api), vault_(vault), signer_(signer), root_(std::move(root)) {}

std::optional<Connection> SigningCycle::sameSaved(const Connection& connection) {
    auto saved = vault_.load();
    if (!saved || saved->id != connection.id || saved->token != connection.token) {
        return std::nullopt;
    }
    return saved;
}

JobJournal& SigningCycle::journalFor(const Connection& connection) {
    if (!journal_ || !journal_->stillOpenFor(root_, connection)) {
        journal_.reset();
        journal_.emplace(root_, connection);
    }
    return *journal_;
}

void SigningCycle::report(JobEvent::Kind kind, std::optional<Uuid> job, std::string reason) const {
    if (observer_) {
        observer_(JobEvent{.kind = kind, .job = job, .reason = std::move(reason)});
    }
}

void SigningCycle::historyLineFailed() noexcept {
    std::fputs("kesto-signer: история подписей: запись не составлена\n", stderr);
}

bool SigningCycle::pausedFor(const Connection& connection, const std::string& reason) {
    const auto saved = sameSaved(connection);
    return saved && saved->paused && saved->pauseReason == reason;
}

bool SigningCycle::pause(const Connection& connection, const std::string& reason) {
    auto saved = sameSaved(connection);
    if (!saved) {
        changed();
    }
    // An outcome that cannot be handed in pauses every cycle: the store is written once.
    if (saved->paused && saved->pauseReason == reason) {
        return false;
    }
    saved->paused = true;
    saved->pauseReason = reason;
    vault_.save(*saved);
    report(JobEvent::Kind::paused, std::nullopt, reason);
    return true;
}

void SigningCycle::deliver(const Connection& connection, JobJournal& journal,
                           std::stop_token stop) {
    for (const auto& job : journal.jobs()) {
        auto result = journal.result(job.id);
        if (!result) {
            // Signing began and never finished: report it failed, never sign it again.
            result = failedResult(job);
            journal.write(*result, job.id, resultSuffix);
        }
        if (result->failed && !pausedFor(connection, "DELIVERY_REFUSED") &&
            pause(connection, "SIGNING_PAUSED")) {
            record([&] { return history::paused(job.id, "SIGNING_PAUSED"); });
        }
        // A 409 means the service holds an outcome already: delivered as well.
        try {
            protocol::complete(api_, connection, *result, stop);
        } catch (const APIError& error) {
            if (refusedForGood(error)) {
                // Kept journaled; polling on would only pile up outcomes nobody receives.
                if (pause(connection, "DELIVERY_REFUSED")) {
                    record([&] { return history::paused(job.id, "DELIVERY_REFUSED"); });
                }
            }
            throw;
        }
        // Before the erase: a crash between the two hands the outcome in again (409), and the
        // job's lines merge into one entry.
        record([&] { return history::delivered(connection, job, *result); });
        journal.erase(job.id);
        report(JobEvent::Kind::delivered, job.id);
    }
}

bool SigningCycle::handIn(const Connection& connection, std::stop_token stop) {
    auto& journal = journalFor(connection);
    try {
        deliver(connection, journal, stop);
    } catch (...) {
        // What is left stays journaled and is counted below.
    }
    return journal.jobs().empty();
}

void SigningCycle::deliverOrPause(const Connection& connection, JobJournal& journal,
                                  std::stop_token stop) {
    try {
        deliver(connection, journal, stop);
    } catch (const UnreadableJournalEntry& entry) {
        // Every cycle would stop at the same entry: set it aside for diagnosis and say why
        // signing stopped.
        const auto failure = std::current_exception();
        pause(connection, "LOCAL_STORAGE_FAILED");
        (void)journal.setAside(entry.path());
        std::rethrow_exception(failure);
    }
}

void SigningCycle::cycle(const Connection& connection, std::stop_token stop) {
    checkStop(stop);
    const auto saved = sameSaved(connection);
    if (!saved || saved->enrollment) {
        changed();
    }
    // The service refuses a revoked credential: outcomes stay journaled until logout.
    if (saved->paused && saved->pauseReason == "CONNECTION_REVOKED") {
        return;
    }
    auto& journal = journalFor(connection);
    deliverOrPause(connection, journal, stop);

    const auto current = vault_.load();
    if (!current || current->paused || (holds_ != nullptr && holds_->any())) {
        return;
    }
    const auto reply = protocol::poll(api_, connection, stop);
    if (reply.paused) {
        pause(connection, "SIGNING_PAUSED");
        return;
    }
    if (!reply.hasJob()) {
        return;
    }

    SigningJob job;
    Bytes document;
    try {
        job = reply.decodedJob();
        document = job.bytes(connection, now());
    } catch (...) {
        // A refused job is neither journaled nor answered; its lease runs out on the service.
        const auto refused = std::current_exception();
        const auto refusal = [&](bool paused) {
            auto line = history::refused(connection, reply.job, refused);
            if (paused) {
                line.pause = "DOCUMENT_HASH_MISMATCH";
                line.pausedAt = line.receivedAt;
            }
            return line;
        };
        try {
            pause(connection, "DOCUMENT_HASH_MISMATCH");
        } catch (...) {
            record([&] { return refusal(false); });
            throw;
        }
        record([&] { return refusal(true); });
        std::rethrow_exception(refused);
    }

    // A sleep in the middle would end the worker or the journal's write half-way, and the job
    // would be handed in as failed.
    auto awake = inhibitor_ != nullptr ? inhibitor_->hold() : nullptr;
    // Journaled before signing, so that an interrupted signature is reported, not repeated.
    journal.write(job, job.id, jobSuffix);
    report(JobEvent::Kind::received, job.id);
    record([&] { return history::received(connection, job, document); });

    SigningResult result;
    std::optional<std::string> reason;
    try {
        auto signature = signer_.sign(document, connection.certificate, connection.pin, stop);
        checkStop(stop);
        result =
            SigningResult{.jobId = job.id, .lease = job.lease, .signature = std::move(signature)};
    } catch (const Cancelled&) {
        throw;
    } catch (const SignerFailure& failure) {
        reason = failure.code();
    } catch (...) {
        reason = "SIGNATURE_FAILED";
    }
    if (reason) {
        report(JobEvent::Kind::signatureFailed, job.id, *reason);
        record([&] { return history::signatureFailed(job.id, *reason); });
        pause(connection, *reason);
        record([&] { return history::paused(job.id, *reason); });
        result = failedResult(job);
    } else {
        report(JobEvent::Kind::signatureMade, job.id);
        record([&] { return history::signatureMade(job.id); });
    }

    journal.write(result, job.id, resultSuffix);
    awake.reset();
    deliverOrPause(connection, journal, stop);
}

} // namespace kesto
