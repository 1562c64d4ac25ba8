/*
 * Runs the keychain vault against the real default keychain and uses the `security` command line
 * tool as the outside view. The fixture gives each test a random service name and removes its item
 * afterwards, so tests don't meet each other's data. The tool either confirms that an item exists
 * or plants one the vault did not write. The last test stands apart and checks which vault the
 * platform factory builds, without saving anything.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/failure.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "storage/connection_vault_mac.hpp"
#include "storage/platform_vault.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"

// Runs against the default keychain; the macOS workflow makes it a throw-away one.
using namespace kesto;
using kesto::testing::codeOf;
using kesto::testing::sampleConnection;

namespace {

class KeychainVaultTest : public ::testing::Test {
protected:
    // Runs after failed tests too, and relies on remove() being quiet when nothing is stored.
    void TearDown() override { vault.remove(); }

    // Whether the security tool sees the item (it reads no secret for that).
    bool listed() const {
        // Both output streams are discarded; the exit status alone answers, zero meaning the item
        // was found.
        const auto command = "security find-generic-password -s '" + service +
                             "' -a device-connection >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // Writes the item as another program would, readable by any application.
    void storeWithSecurityTool(const std::string& secret) const {
        // -U updates an existing item, which lets one test plant several secrets in a row; -A lets
        // the vault read it without a prompt. The secret sits in single quotes in the shell
        // command, so it must not contain one.
        const auto command = "security add-generic-password -U -A -s '" + service +
                             "' -a device-connection -l other -w '" + secret + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "security add-generic-password failed";
    }

    // Built before `vault`, which takes it. Twelve characters of a new credential keep the names
    // of different tests apart.
    std::string service = "ru.kesto.signer.test." + newCredential().substr(0, 12);
    KeychainVault vault{service};
};

TEST_F(KeychainVaultTest, NothingSavedLoadsAsNothingAndRemovesQuietly) {
    EXPECT_EQ(vault.load(), std::nullopt);
    EXPECT_NO_THROW(vault.remove());
    EXPECT_NO_THROW(vault.remove());
}

TEST_F(KeychainVaultTest, SavesUpdatesTheOneItemAndRemovesIt) {
    auto connection = sampleConnection();
    vault.save(connection);
    EXPECT_EQ(vault.load(), connection);
    EXPECT_TRUE(listed());

    connection.enrollment = Enrollment{"pair-code", "Мой Mac"};
    connection.paused = true;
    connection.pauseReason = "TOKEN_PIN_REJECTED";
    vault.save(connection);
    EXPECT_EQ(vault.load(), connection);

    vault.remove();
    EXPECT_EQ(vault.load(), std::nullopt);
    // Asking the tool as well shows that the item itself is gone, not merely that load() finds
    // nothing.
    EXPECT_FALSE(listed());
}

TEST_F(KeychainVaultTest, AnInvalidConnectionIsNeverWritten) {
    auto invalid = sampleConnection();
    invalid.journalKey.resize(16);
    EXPECT_EQ(codeOf([&] { vault.save(invalid); }), "SAVED_CONNECTION_INVALID");
    EXPECT_FALSE(listed());

    const auto saved = sampleConnection();
    vault.save(saved);
    EXPECT_EQ(codeOf([&] { vault.save(invalid); }), "SAVED_CONNECTION_INVALID");
    EXPECT_EQ(vault.load(), saved);
}

TEST_F(KeychainVaultTest, AStoredItemIsCheckedOnTheWayOut) {
    auto connection = sampleConnection();
    // Still well-formed JSON of the right shape, so it gets past decoding and is refused by
    // validation.
    connection.token.pop_back();
    storeWithSecurityTool(toJSON(connection).dump());
    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "SAVED_CONNECTION_INVALID");

    storeWithSecurityTool("{\"id\":42}");
    EXPECT_THROW((void)vault.load(), DecodingError);
    storeWithSecurityTool("not json");
    EXPECT_THROW((void)vault.load(), DecodingError);

    // An unreadable item must not block a later save, which replaces its contents.
    const auto saved = sampleConnection();
    vault.save(saved);
    EXPECT_EQ(vault.load(), saved);
}

TEST(PlatformVault, IsTheKeychainUnderTheApplicationIdentifier) {
    const auto vault = makeConnectionVault();
    // The cast gives null for any other vault type, so the assertion has to come before `keychain`
    // is used.
    const auto* keychain = dynamic_cast<const KeychainVault*>(vault.get());
    ASSERT_NE(keychain, nullptr);
    EXPECT_EQ(keychain->service(), settings::applicationIdentifier());
}

} // namespace
