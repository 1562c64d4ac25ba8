#pragma once

#include <optional>
#include <stop_token>

#include "core/records.hpp"

namespace kesto {

// Where the one saved connection of the user lives. A connection is validated on its way in
// and on its way out. Every operation throws SignerFailure; load also DecodingError.
class ConnectionVault {
public:
    virtual ~ConnectionVault() = default;

    [[nodiscard]] virtual std::optional<Connection> load() = 0;
    virtual void save(const Connection& connection) = 0;
    virtual void remove() = 0;

    // Whether the store is locked, so that reads and saves fail with "KEYCHAIN_LOCKED" until
    // it is unlocked. Never prompts. A store that unlocks itself on use says no.
    [[nodiscard]] virtual bool locked() { return false; }
    // Asks the store to unlock through its own password prompt and waits for the answer; throws
    // "KEYCHAIN_LOCKED" when it stays locked or `stop` is requested first. Only for a user who
    // is there to answer.
    virtual void unlock(std::stop_token stop) { (void)stop; }
};

} // namespace kesto
