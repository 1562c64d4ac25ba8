#include "agent/job_history.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/document_kind.hpp"
#include "core/failure.hpp"
#include "core/phone.hpp"

namespace kesto::history {
namespace {

// "+7 (***) ***-**-67": enough to tell accounts apart, never the number.
std::string hiddenAccount(const std::string& label) {
    const auto digits = phoneDigits(label);
    if (digits.size() != 10) {
        return "***";
    }
    return "+7 (***) ***-**-" + digits.substr(8);
}

HistoryEntry about(const Connection& connection, const Uuid& job) {
    return HistoryEntry{.jobId = job,
                        .account = hiddenAccount(connection.accountLabel),
                        .deviceId = connection.id.lower(),
                        .certificateSubject = connection.certificate.subject,
                        .certificateThumbprint = connection.certificate.thumbprint};
}

void describe(HistoryEntry& entry, const Bytes& document) {
    entry.sha256 = digest(document);
    entry.size = document.size();
    entry.documentKind = documentKind(document);
}

} // namespace

HistoryEntry received(const Connection& connection, const SigningJob& job, const Bytes& document) {
    auto entry = about(connection, job.id);
    describe(entry, document);
    entry.receivedAt = now();
    entry.outcome = HistoryOutcome::received;
    return entry;
}

HistoryEntry signatureMade(const Uuid& job) {
    return HistoryEntry{.jobId = job, .signedAt = now(), .outcome = HistoryOutcome::signed_};
}

HistoryEntry signatureFailed(const Uuid& job, const std::string& code) {
    return HistoryEntry{
        .jobId = job, .failedAt = now(), .outcome = HistoryOutcome::failed, .failure = code};
}

HistoryEntry paused(const Uuid& job, const std::string& reason) {
    return HistoryEntry{
        .jobId = job, .pausedAt = now(), .outcome = HistoryOutcome::received, .pause = reason};
}

HistoryEntry refused(const Connection& connection, const Json& leased,
                     const std::exception_ptr& failure) {
    HistoryEntry entry = about(connection, Uuid{});
    entry.jobId.reset();
    if (leased.is_object()) {
        if (const auto id = leased.find("id"); id != leased.end() && id->is_string()) {
            entry.jobId = Uuid::parse(id->get<std::string>());
        }
        // What actually arrived, so that it can be compared with what the service claims.
        if (const auto xml = leased.find("xml"); xml != leased.end() && xml->is_string()) {
            if (const auto document = base64Decode(xml->get<std::string>())) {
                describe(entry, *document);
            }
        }
    }
    entry.receivedAt = now();
    entry.outcome = HistoryOutcome::refused;
    entry.failure = "DOCUMENT_HASH_MISMATCH";
    try {
        std::rethrow_exception(failure);
    } catch (const SignerFailure& signerFailure) {
        entry.failure = signerFailure.code();
    } catch (...) {
        // An undecodable job: the pause reason says it.
    }
    return entry;
}

HistoryEntry delivered(const Connection& connection, const SigningJob& job,
                       const SigningResult& result) {
    auto entry = about(connection, job.id);
    if (const auto document = base64Decode(job.xml)) {
        describe(entry, *document);
    }
    entry.deliveredAt = now();
    // Without a failure code from its signing, a failed outcome reads back as interrupted.
    entry.outcome = result.failed ? HistoryOutcome::failed : HistoryOutcome::signed_;
    return entry;
}

} // namespace kesto::history
