#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/failure.hpp"
#include "storage/connection_vault.hpp"

namespace kesto::test {

// A vault in memory with the real one's validation, a history of saves and switchable
// failures. Safe to share between the agent's thread and the test.
class MemoryVault : public ConnectionVault {
public:
    std::optional<Connection> load() override {
        std::lock_guard lock(mutex_);
        ++loads_;
        if (failLoad_) {
            throw SignerFailure("KEYCHAIN_FAILED");
        }
        if (stored_) {
            stored_->validate();
        }
        return stored_;
    }

    void save(const Connection& connection) override {
        std::lock_guard lock(mutex_);
        if (failSave_) {
            throw SignerFailure("KEYCHAIN_FAILED");
        }
        connection.validate();
        stored_ = connection;
        saves_.push_back(connection);
    }

    void remove() override {
        std::lock_guard lock(mutex_);
        stored_.reset();
    }

    // Puts a connection in place without recording a save.
    void preset(std::optional<Connection> connection) {
        std::lock_guard lock(mutex_);
        stored_ = std::move(connection);
    }
    std::optional<Connection> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    std::vector<Connection> saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    // The pause reasons saved so far, in order.
    std::vector<std::string> pauseReasons() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> reasons;
        for (const auto& saved : saves_) {
            if (saved.paused) {
                reasons.push_back(saved.pauseReason.value_or(""));
            }
        }
        return reasons;
    }
    void failLoads(bool fail) {
        std::lock_guard lock(mutex_);
        failLoad_ = fail;
    }
    void failSaves(bool fail) {
        std::lock_guard lock(mutex_);
        failSave_ = fail;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Connection> stored_;
    std::vector<Connection> saves_;
    int loads_ = 0;
    bool failLoad_ = false;
    bool failSave_ = false;
};

} // namespace kesto::test
