#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;
using kesto::testing::MemoryVault;
using kesto::testing::sampleConnection;

namespace {

// The stand-in keeps the contract the real vaults keep, so tests above storage can trust it.
TEST(MemoryVaultTest, KeepsTheVaultContract) {
    MemoryVault vault;
    EXPECT_EQ(vault.load(), std::nullopt);
    const auto saved = sampleConnection();
    vault.save(saved);
    EXPECT_EQ(vault.load(), saved);

    auto invalid = sampleConnection();
    invalid.journalKey.resize(16);
    EXPECT_THROW(vault.save(invalid), SignerFailure);
    vault.failWith("KEYCHAIN_FAILED");
    EXPECT_THROW(vault.save(sampleConnection()), SignerFailure);
    vault.failWith(std::nullopt);
    EXPECT_EQ(vault.load(), saved);
    EXPECT_EQ(vault.saves(), 1);

    auto stored = toJSON(saved);
    stored["token"] = "short";
    vault.storeRaw(stored.dump());
    EXPECT_THROW((void)vault.load(), SignerFailure);
    vault.remove();
    vault.remove();
    EXPECT_EQ(vault.storedJSON(), std::nullopt);
}

} // namespace
