#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "storage/connection_vault.hpp"
#include "tests/support/memory_vault.hpp"

namespace kesto::test {

// The shared in-memory vault with what the agent's tests look at: the history of saves, the
// number of loads, and failures of loading or of saving alone. Safe to share between the
// agent's thread and the test.
class MemoryVault : public ConnectionVault {
public:
    std::optional<Connection> load() override {
        std::lock_guard lock(mutex_);
        ++loads_;
        if (locked_) {
            throw SignerFailure("KEYCHAIN_LOCKED");
        }
        if (failLoad_) {
            throw SignerFailure("KEYCHAIN_FAILED");
        }
        return inner_.load();
    }

    void save(const Connection& connection) override {
        std::lock_guard lock(mutex_);
        if (locked_) {
            throw SignerFailure("KEYCHAIN_LOCKED");
        }
        if (failSave_) {
            throw SignerFailure("KEYCHAIN_FAILED");
        }
        inner_.save(connection);
        saves_.push_back(connection);
    }

    void remove() override {
        std::lock_guard lock(mutex_);
        inner_.remove();
    }

    // Puts a connection in place (or removes it) without recording a save.
    void preset(const std::optional<Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (connection) {
            inner_.storeRaw(toJSON(*connection).dump());
        } else {
            inner_.remove();
        }
    }
    std::optional<Connection> stored() {
        std::lock_guard lock(mutex_);
        return inner_.load();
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
    // Locked, loads and saves fail as a locked secret store's do.
    void lock(bool locked) {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }
    bool locked() override {
        std::lock_guard lock(mutex_);
        return locked_;
    }
    // Its prompt is answered by the test's `lock(false)`, or never.
    void unlock(std::stop_token stop) override {
        ++unlockPrompts_;
        while (locked() && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (locked()) {
            throw SignerFailure("KEYCHAIN_LOCKED");
        }
    }
    int unlockPrompts() const { return unlockPrompts_; }

private:
    mutable std::mutex mutex_;
    testing::MemoryVault inner_;
    std::vector<Connection> saves_;
    int loads_ = 0;
    bool failLoad_ = false;
    bool failSave_ = false;
    bool locked_ = false;
    std::atomic<int> unlockPrompts_ = 0;
};

} // namespace kesto::test
