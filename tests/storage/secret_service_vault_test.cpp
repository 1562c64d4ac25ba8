#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <libsecret/secret.h>

#include "core/failure.hpp"
#include "storage/connection_label.hpp"
#include "storage/platform_vault.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;
using kesto::testing::sampleConnection;

using kesto::testing::codeOf;

namespace {

// Runs a shell command; returns its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    return ::pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// Every item under the test's service name, seen directly through libsecret.
struct StoredItem {
    std::string label;
};

std::vector<StoredItem> storedItems(const std::string& service) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(connectionAccount));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    GList* found = secret_service_search_sync(
        secrets, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, nullptr);
    std::vector<StoredItem> items;
    for (GList* i = found; i != nullptr; i = i->next) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(i->data));
        items.push_back({label != nullptr ? label : ""});
        g_free(label);
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return items;
}

// Runs `change` on the first item under the service name, unlocking it first.
template <class Change> void changeItem(const std::string& service, Change change) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    GList* found = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_UNLOCK,
                                              nullptr, nullptr);
    EXPECT_NE(found, nullptr);
    if (found != nullptr) {
        change(static_cast<SecretItem*>(found->data));
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
}

void relabel(const std::string& service, const char* label) {
    changeItem(service, [&](SecretItem* item) {
        EXPECT_TRUE(secret_item_set_label_sync(item, label, nullptr, nullptr));
    });
}

// Moves the item to another service name, as a tool editing its attributes would.
void rename(const std::string& service, const std::string& renamed) {
    changeItem(service, [&](SecretItem* item) {
        GHashTable* moved = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(moved, const_cast<char*>("service"),
                            const_cast<char*>(renamed.c_str()));
        g_hash_table_insert(moved, const_cast<char*>("account"),
                            const_cast<char*>(connectionAccount));
        EXPECT_TRUE(secret_item_set_attributes_sync(item, nullptr, moved, nullptr, nullptr));
        g_hash_table_unref(moved);
    });
}

class SecretServiceVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kesto::testing::secretServiceReachable()) {
            GTEST_SKIP() << "no Secret Service on the session bus; run the tests through "
                            "scripts/with-test-services.sh";
        }
    }
    void TearDown() override {
        if (!IsSkipped()) {
            vault.remove();
        }
    }

    // Stores raw bytes under the test's service name as an independent writer.
    void storeWithSecretTool(const std::string& json) {
        const auto command = "printf %s '" + json + "' | secret-tool store --label=other service " +
                             service + " account device-connection";
        ASSERT_TRUE(run(command)) << "secret-tool store failed";
    }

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

    const auto found = run("secret-tool lookup service " + service + " account device-connection");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, toJSON(connection).dump());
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

    const auto saved = sampleConnection();
    vault.save(saved);
    EXPECT_EQ(codeOf([&] { vault.save(invalid); }), "SAVED_CONNECTION_INVALID");
    EXPECT_EQ(vault.load(), saved);
}

TEST_F(SecretServiceVaultTest, AStoredItemIsCheckedOnTheWayOut) {
    auto connection = sampleConnection();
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
            EXPECT_TRUE(loaded == a || loaded == b);
        }
    };
    std::thread first(work, std::cref(a));
    std::thread second(work, std::cref(b));
    first.join();
    second.join();
    EXPECT_EQ(storedItems(service).size(), 1u);
}

// A read is served from what the vault kept, or goes straight to where the item was found last
// time; whatever others, in this process or another, do to the store in between, the very next
// read gives what a search would find.
TEST_F(SecretServiceVaultTest, ARepeatedReadSeesWhatOthersChanged) {
    const auto first = sampleConnection();
    vault.save(first);
    ASSERT_EQ(vault.load(), first);

    SecretServiceVault other(service);
    other.remove();
    EXPECT_EQ(vault.load(), std::nullopt);

    // A new item of another service may take the place the removed one had.
    const auto elsewhere = kesto::testing::uniqueServiceName();
    SecretServiceVault neighbour(elsewhere);
    neighbour.save(sampleConnection());
    EXPECT_EQ(vault.load(), std::nullopt);

    const auto second = sampleConnection();
    other.save(second);
    EXPECT_EQ(vault.load(), second);

    const auto third = sampleConnection();
    storeWithSecretTool(toJSON(third).dump());
    EXPECT_EQ(vault.load(), third);

    ASSERT_TRUE(run("secret-tool clear service " + service + " account device-connection"));
    EXPECT_EQ(vault.load(), std::nullopt);

    storeWithSecretTool(toJSON(third).dump());
    EXPECT_EQ(vault.load(), third);

    const auto renamed = kesto::testing::uniqueServiceName();
    rename(service, renamed);
    EXPECT_EQ(vault.load(), std::nullopt);

    SecretServiceVault(renamed).remove();
    neighbour.remove();
}

} // namespace
