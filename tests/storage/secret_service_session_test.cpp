// The session under the vault: what it keeps, and what makes it let go.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "storage/bus_daemon_linux.hpp"
#include "storage/connection_label.hpp"
#include "storage/connection_vault_linux.hpp"
#include "storage/secret_service_session_linux.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;
using namespace std::chrono_literals;
using kesto::secret_service::Clock;
using kesto::secret_service::Session;
using kesto::testing::run;
using kesto::testing::sampleConnection;
using kesto::testing::storeWithSecretTool;
using kesto::testing::uniqueServiceName;

namespace {

// Moves the item to another service name, as a tool editing its attributes would.
void rename(const std::string& service, const std::string& renamed) {
    EXPECT_TRUE(kesto::testing::changeItem(service, [&](SecretItem* item) {
        GHashTable* moved = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(moved, const_cast<char*>("service"),
                            const_cast<char*>(renamed.c_str()));
        g_hash_table_insert(moved, const_cast<char*>("account"),
                            const_cast<char*>(connectionAccount));
        EXPECT_TRUE(secret_item_set_attributes_sync(item, nullptr, moved, nullptr, nullptr));
        g_hash_table_unref(moved);
    }));
}

class SecretServiceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kesto::testing::secretServiceReachable()) {
            GTEST_SKIP() << "no Secret Service on the session bus; run the tests through "
                            "scripts/with-test-services.sh";
        }
    }
    void TearDown() override {
        if (!IsSkipped()) {
            SecretServiceVault(service).remove();
        }
    }

    // Another writer adds or removes an item, which the service announces. (gnome-keyring
    // announces no change of an item's secret in place.)
    void addItem() { SecretServiceVault(service).save(sampleConnection()); }
    void removeItem() { SecretServiceVault(service).remove(); }

    std::string service = uniqueServiceName();
};

// Once the bus has caught up, whatever the service announced before is the session's to see.
TEST_F(SecretServiceSessionTest, AKeptConnectionLastsUntilItAgesOrTheStoreChanges) {
    Session session;
    const Session::Turn turn(session);
    auto* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(session.connected()));
    const auto saved = sampleConnection();
    session.keep(saved, session.announcements, Clock::now());

    const auto* kept = session.current(1min);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->connection, saved);
    EXPECT_EQ(session.current(0ms), nullptr) << "kept past its age";
    ASSERT_NE(session.current(1min), nullptr) << "an aged look dropped it";

    const auto before = session.announcements;
    addItem();
    EXPECT_EQ(session.current(1min), nullptr) << "kept across a change";
    EXPECT_GT(session.announcements, before);

    // A read during which the store changed is not kept: it may or may not hold the change.
    const auto since = session.announcements;
    removeItem();
    ASSERT_TRUE(busCaughtUp(bus, -1));
    session.keep(saved, since, Clock::now());
    EXPECT_EQ(session.current(1min), nullptr);

    session.keep(std::nullopt, session.announcements, Clock::now());
    kept = session.current(1min);
    ASSERT_NE(kept, nullptr) << "nothing saved is kept too";
    EXPECT_EQ(kept->connection, std::nullopt);
    session.forget();
    EXPECT_EQ(session.current(1min), nullptr);
}

// A read is served from what the vault kept, or goes straight to where the item was found last
// time; whatever others, in this process or another, do to the store in between, the very next
// read gives what a search would find.
TEST_F(SecretServiceSessionTest, ARepeatedReadSeesWhatOthersChanged) {
    SecretServiceVault vault(service);
    const auto first = sampleConnection();
    vault.save(first);
    ASSERT_EQ(vault.load(), first);

    SecretServiceVault other(service);
    other.remove();
    EXPECT_EQ(vault.load(), std::nullopt);

    // A new item of another service may take the place the removed one had.
    const auto elsewhere = uniqueServiceName();
    SecretServiceVault neighbour(elsewhere);
    neighbour.save(sampleConnection());
    EXPECT_EQ(vault.load(), std::nullopt);

    const auto second = sampleConnection();
    other.save(second);
    EXPECT_EQ(vault.load(), second);

    const auto third = sampleConnection();
    ASSERT_TRUE(storeWithSecretTool(service, toJSON(third).dump()));
    EXPECT_EQ(vault.load(), third);

    ASSERT_TRUE(run("secret-tool clear service " + service + " account device-connection"));
    EXPECT_EQ(vault.load(), std::nullopt);

    ASSERT_TRUE(storeWithSecretTool(service, toJSON(third).dump()));
    EXPECT_EQ(vault.load(), third);

    const auto renamed = uniqueServiceName();
    rename(service, renamed);
    EXPECT_EQ(vault.load(), std::nullopt);

    SecretServiceVault(renamed).remove();
    neighbour.remove();
}

} // namespace
