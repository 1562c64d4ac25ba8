#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/failure.hpp"
#include "storage/connection_vault_linux.hpp"
#include "storage/secret_store_probe.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;

using kesto::testing::codeOf;

namespace {

// Runs with the session bus pointed at a socket that does not exist (see CMakeLists.txt).
TEST(SecretServiceAbsentTest, EveryOperationFailsAsTheStoreFailing) {
    ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/kesto-bus");
    SecretServiceVault vault("ru.kesto.signer.test");
    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "KEYCHAIN_FAILED");
    EXPECT_EQ(codeOf([&] { vault.save(kesto::testing::sampleConnection()); }), "KEYCHAIN_FAILED");
    EXPECT_EQ(codeOf([&] { vault.remove(); }), "KEYCHAIN_FAILED");
    EXPECT_EQ(probeSecretStore(), SecretStoreState::unreachable);
}

} // namespace
