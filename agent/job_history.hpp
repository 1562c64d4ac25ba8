#pragma once

#include <exception>
#include <string>

#include "core/records.hpp"
#include "storage/signing_history.hpp"

namespace kesto {

// Where the signing agent writes down what it did with each job. Recording never fails the
// caller: signing goes on whatever becomes of the history.
class JobHistory {
public:
    virtual ~JobHistory() = default;
    virtual void record(const HistoryEntry& line) noexcept = 0;
};

// The lines the agent writes at its job events. Each carries the job's id and what is known
// at that moment; a job's lines read back as one entry.
namespace history {

// A leased job that passed its checks, before signing.
[[nodiscard]] HistoryEntry received(const Connection& connection, const SigningJob& job,
                                    const Bytes& document);
[[nodiscard]] HistoryEntry signatureMade(const Uuid& job);
[[nodiscard]] HistoryEntry signatureFailed(const Uuid& job, const std::string& code);
[[nodiscard]] HistoryEntry paused(const Uuid& job, const std::string& reason);
// A leased job refused before signing, from the service's object as far as it can be read.
[[nodiscard]] HistoryEntry refused(const Connection& connection, const Json& leased,
                                   const std::exception_ptr& failure);
// An outcome the service accepted; complete on its own, so that a job whose earlier lines a
// crash kept from the file is still recorded whole.
[[nodiscard]] HistoryEntry delivered(const Connection& connection, const SigningJob& job,
                                     const SigningResult& result);

} // namespace history
} // namespace kesto
