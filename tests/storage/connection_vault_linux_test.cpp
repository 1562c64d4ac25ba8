/*
 * Runs the vault against a live Secret Service and checks it from outside, by searching libsecret
 * directly or by calling secret-tool. The fixture asks for a service name of its own for each test
 * and builds the vault on it, so a test finds just the items it made. Tests save or plant an item,
 * load it through the vault, then count items and read labels to tell an update from a second
 * item. Without a reachable service the tests are skipped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <libsecret/secret.h>

#include "core/failure.hpp"
#include "storage/connection_label.hpp"
#include "storage/connection_vault_linux.hpp"
#include "storage/platform_vault.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;
using kesto::testing::sampleConnection;

using kesto::testing::codeOf;

namespace {

// Every item under the test's service name, seen directly through libsecret.
struct StoredItem {
    std::string label;
};

// Searches on the same two attributes that the secret-tool lookup below uses. The table has no
// destroy functions, so it borrows its strings and `service` must outlive it.
std::vector<StoredItem> storedItems(const std::string& service) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(connectionAccount));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    // SECRET_SEARCH_ALL is what makes duplicates visible: without it libsecret returns one match
    // at most, and the checks for exactly one item would prove nothing.
    GList* found = secret_service_search_sync(
        secrets, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, nullptr);
    std::vector<StoredItem> items;
    for (GList* i = found; i != nullptr; i = i->next) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(i->data));
        // The label is copied, so it can be freed at once. A null label becomes an empty string
        // because std::string can't be built from null.
        items.push_back({label != nullptr ? label : ""});
        g_free(label);
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return items;
}

// The inner expectation reports a failed label change, the outer one a false result from
// changeItem. Neither stops the calling test.
void relabel(const std::string& service, const char* label) {
    EXPECT_TRUE(kesto::testing::changeItem(service, [&](SecretItem* item) {
        EXPECT_TRUE(secret_item_set_label_sync(item, label, nullptr, nullptr));
    }));
}

class SecretServiceVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kesto::testing::secretServiceReachable()) {
            GTEST_SKIP() << "no Secret Service on the session bus; run the tests through "
                            "scripts/with-test-services.sh";
        }
    }
    // GoogleTest calls TearDown even when SetUp skipped the test, and then there is no service to
    // remove anything from.
    void TearDown() override {
        if (!IsSkipped()) {
            vault.remove();
        }
    }

    // A failed ASSERT here returns from this helper only; the calling test goes on.
    void storeWithSecretTool(const std::string& json) {
        ASSERT_TRUE(kesto::testing::storeWithSecretTool(service, json))
            << "secret-tool store failed";
    }

    // Must stay above `vault`, which is initialised from it: members are built in declaration
    // order.
    std::string service = kesto::testing::uniqueServiceName();
    SecretServiceVault vault{service};
};

TEST_F(SecretServiceVaultTest, NothingSavedLoadsAsNothingAndRemovesQuietly) {
    EXPECT_EQ(vault.load(), std::nullopt);
    EXPECT_NO_THROW(vault.remove());
    EXPECT_NO_THROW(vault.remove());
}

TEST_F(SecretServiceVaultTest, ASavedConnectionReadsBackEqualAndSecretToolFindsItsJSON) {
    const auto connection = sampleConnection();
    vault.save(connection);
    EXPECT_EQ(vault.load(), connection);

    const auto found =
        kesto::testing::run("secret-tool lookup service " + service + " account device-connection");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, toJSON(connection).dump());
    // The sample has no enrollment, and an absent one must leave no key in the JSON at all.
    EXPECT_EQ(found->find("enrollment"), std::string::npos);

    const auto items = storedItems(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, connectionLabel);
}

TEST_F(SecretServiceVaultTest, ASecondSaveUpdatesTheOneItemAndKeepsItsLabel) {
    auto connection = sampleConnection();
    vault.save(connection);
    relabel(service, "renamed by the user");

    connection.enrollment = Enrollment{"pair-code", "Мой компьютер"};
    connection.paused = true;
    connection.pauseReason = "TOKEN_PIN_REJECTED";
    vault.save(connection);

    EXPECT_EQ(vault.load(), connection);
    const auto items = storedItems(service);
    ASSERT_EQ(items.size(), 1u);
    // The user's label surviving shows that the save changed the existing item and did not write
    // connectionLabel over it.
    EXPECT_EQ(items[0].label, "renamed by the user");

    vault.remove();
    EXPECT_EQ(vault.load(), std::nullopt);
    EXPECT_TRUE(storedItems(service).empty());
}

TEST_F(SecretServiceVaultTest, AnInvalidConnectionIsNeverWritten) {
    auto invalid = sampleConnection();
    invalid.journalKey.resize(16);
    EXPECT_EQ(codeOf([&] { vault.save(invalid); }), "SAVED_CONNECTION_INVALID");
    EXPECT_TRUE(storedItems(service).empty());

    // With a good connection already stored, a refused save must also leave the stored one
    // untouched.
    const auto saved = sampleConnection();
    vault.save(saved);
    EXPECT_EQ(codeOf([&] { vault.save(invalid); }), "SAVED_CONNECTION_INVALID");
    EXPECT_EQ(vault.load(), saved);
}

TEST_F(SecretServiceVaultTest, AStoredItemIsCheckedOnTheWayOut) {
    auto connection = sampleConnection();
    // One character short, the token still decodes as JSON, so the failure is the validation code
    // and not a DecodingError.
    connection.token.pop_back();
    storeWithSecretTool(toJSON(connection).dump());
    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "SAVED_CONNECTION_INVALID");

    storeWithSecretTool("{\"id\":42}");
    EXPECT_THROW((void)vault.load(), DecodingError);
    storeWithSecretTool("not json");
    EXPECT_THROW((void)vault.load(), DecodingError);
}

TEST_F(SecretServiceVaultTest, AnItemWrittenByAnotherToolIsUpdatedNotDuplicated) {
    storeWithSecretTool(toJSON(sampleConnection()).dump());
    const auto connection = sampleConnection();
    vault.save(connection);
    EXPECT_EQ(vault.load(), connection);
    const auto items = storedItems(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "other");
}

TEST_F(SecretServiceVaultTest, ThePlatformVaultUsesTheApplicationIdentifier) {
    // The variable is cleared again before the first save, so the vault must take its service name
    // when it is made.
    ASSERT_EQ(::setenv("KESTO_APP_ID", service.c_str(), 1), 0);
    const auto platform = makeConnectionVault();
    ::unsetenv("KESTO_APP_ID");
    const auto connection = sampleConnection();
    platform->save(connection);
    EXPECT_EQ(vault.load(), connection);
}

TEST_F(SecretServiceVaultTest, ConcurrentCallersEachSeeAWholeConnection) {
    const auto a = sampleConnection();
    const auto b = sampleConnection();
    auto work = [&](const Connection& mine) {
        for (int i = 0; i < 10; ++i) {
            vault.save(mine);
            const auto loaded = vault.load();
            // The other thread may save between this thread's save and load, so either connection
            // is right. An empty load equals neither and fails.
            EXPECT_TRUE(loaded == a || loaded == b);
        }
    };
    std::thread first(work, std::cref(a));
    std::thread second(work, std::cref(b));
    first.join();
    second.join();
    // Twenty saves from two threads must still end in a single item.
    EXPECT_EQ(storedItems(service).size(), 1u);
}

} // namespace
