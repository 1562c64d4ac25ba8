#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "storage/connection_vault.hpp"

namespace kesto::testing {

// A vault in memory for tests of the layers above storage. Like the real ones it keeps the
// local JSON form, validates on the way in and out, and leaves the saved item as it was when a
// save fails. failWith makes every following call throw that code until it is cleared.
// Header-only: include it from any test target (they have the source root on their include
// path) that links kesto_core.
class MemoryVault final : public ConnectionVault {
public:
    std::optional<Connection> load() override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        if (!json_) {
            return std::nullopt;
        }
        auto connection = fromJSON<Connection>(parseJSON(*json_), JsonForm::local);
        connection.validate();
        return connection;
    }

    void save(const Connection& connection) override {
        std::lock_guard lock(mutex_);
        connection.validate();
        throwIfFailing();
        json_ = toJSON(connection).dump();
        ++saves_;
    }

    void remove() override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        json_.reset();
    }

    // Stores raw JSON as a foreign writer would, bypassing validation.
    void storeRaw(std::string json) {
        std::lock_guard lock(mutex_);
        json_ = std::move(json);
    }
    std::optional<std::string> storedJSON() const {
        std::lock_guard lock(mutex_);
        return json_;
    }
    int saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    void failWith(std::optional<std::string> code) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(code);
    }

private:
    void throwIfFailing() const {
        if (failure_) {
            throw SignerFailure(*failure_);
        }
    }

    mutable std::mutex mutex_;
    std::optional<std::string> json_;
    std::optional<std::string> failure_;
    int saves_ = 0;
};

} // namespace kesto::testing
