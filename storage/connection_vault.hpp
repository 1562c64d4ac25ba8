#pragma once

#include <optional>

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
};

} // namespace kesto
