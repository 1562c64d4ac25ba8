#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include <libsecret/secret.h>

#include "core/failure.hpp"
#include "core/stoppable_sleep.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "storage/secret_store_probe.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;

using kesto::testing::codeOf;

namespace {

// Locks every collection of the service; only its own prompt could unlock them again.
void lockEverything() {
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    GList* locked = nullptr;
    const gint count = secret_service_lock_sync(service, collections, nullptr, &locked, nullptr);
    EXPECT_EQ(count, static_cast<gint>(g_list_length(collections)));
    g_list_free_full(locked, g_object_unref);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

// Nothing found in a locked store is not "nothing saved"; a prompt nobody answers ends at its
// bound; once unlocked, the same vault reads again.
TEST(SecretServiceLockedTest, ALockedStoreIsNotAnEmptyOneAndIsReadAgainOnceUnlocked) {
    if (!kesto::testing::secretServiceReachable()) {
        GTEST_SKIP() << "no Secret Service on the session bus";
    }
    SecretServiceVault vault(kesto::testing::uniqueServiceName());
    SecretServiceVault empty(kesto::testing::uniqueServiceName());
    const auto saved = kesto::testing::sampleConnection();
    vault.save(saved);
    EXPECT_FALSE(vault.locked());
    ASSERT_TRUE(kesto::testing::lockTestStore());
    EXPECT_TRUE(vault.locked());
    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "KEYCHAIN_LOCKED");
    EXPECT_EQ(codeOf([&] { (void)empty.load(); }), "KEYCHAIN_LOCKED");

    // Nobody is there to answer the prompt: the caller's stop ends the wait.
    std::stop_source bound;
    std::jthread deadline([&bound](const std::stop_token& done) {
        if (kesto::sleepFor(std::chrono::seconds(2), done)) {
            bound.request_stop();
        }
    });
    EXPECT_EQ(codeOf([&] { vault.unlock(bound.get_token()); }), "KEYCHAIN_LOCKED");
    EXPECT_TRUE(vault.locked());

    ASSERT_TRUE(kesto::testing::unlockTestStore());
    EXPECT_FALSE(vault.locked());
    EXPECT_EQ(vault.load(), saved);
    EXPECT_EQ(empty.load(), std::nullopt);
    vault.unlock(std::stop_token{}); // open: nothing to ask
    vault.remove();
}

// Runs in a keyring of its own (see CMakeLists.txt), since it leaves the keyring locked. With
// no display the service's unlock prompt cannot be shown, so the store stays locked.
TEST(SecretServiceLockedTest, AStoreThatStaysLockedFailsAndLeavesTheOneItem) {
    if (!kesto::testing::secretServiceReachable()) {
        GTEST_SKIP() << "no Secret Service on the session bus";
    }
    SecretServiceVault vault(kesto::testing::uniqueServiceName());
    const auto saved = kesto::testing::sampleConnection();
    vault.save(saved);
    EXPECT_EQ(probeSecretStore(), SecretStoreState::ready);
    lockEverything();
    EXPECT_EQ(probeSecretStore(), SecretStoreState::locked);

    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "KEYCHAIN_LOCKED");
    EXPECT_EQ(codeOf([&] { vault.save(kesto::testing::sampleConnection()); }), "KEYCHAIN_LOCKED");
    SecretServiceVault empty(kesto::testing::uniqueServiceName());
    EXPECT_EQ(codeOf([&] { empty.save(kesto::testing::sampleConnection()); }), "KEYCHAIN_LOCKED")
        << "adding to a locked collection";
    // Clearing cannot reach a locked item: it must say so rather than report it gone.
    EXPECT_EQ(codeOf([&] { vault.remove(); }), "KEYCHAIN_LOCKED");

    // Attributes stay searchable while the secrets are locked away.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(vault.service().c_str()));
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
}

} // namespace
