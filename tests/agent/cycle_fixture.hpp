#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/signing_cycle.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"
#include "tests/agent/scripted_signer.hpp"

namespace kesto::test {

// A saved finished connection, a scripted service and signer, and a journal in a fresh
// temporary root.
class CycleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root);
        vault.preset(connection);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::unique_ptr<JobJournal> journal() { return std::make_unique<JobJournal>(root, connection); }

    // The names of the journal's files, sorted.
    std::vector<std::string> journalFiles() const {
        std::vector<std::string> names;
        const auto directory = root / connection.id.upper();
        if (std::filesystem::exists(directory)) {
            for (const auto& entry : std::filesystem::directory_iterator(directory)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<std::string> filesOf(const Uuid& job) {
        return {job.upper() + ".job", job.upper() + ".result"};
    }

    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kesto-agent-test-" + Uuid::random().lower());
    Connection connection = testConnection();
    MemoryVault vault;
    ScriptedService api;
    ScriptedSigner signer;
};

} // namespace kesto::test
