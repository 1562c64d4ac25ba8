// The vault as an ordinary user runs it: an unprivileged, non-dumpable process, whose /proc files
// belong to root. The suite runs as root, so the test starts itself again as such a user, in a
// bus session and keyring of that user's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/secret_service_vault_linux.hpp"
#include "tests/storage/bus_name_owner.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/sample_connection.hpp"

using namespace kesto;
using namespace std::chrono_literals;

namespace {

constexpr const char* asUser = "KESTO_VAULT_TEST_AS_USER";
constexpr uid_t unprivileged = 65534; // nobody

// The part that runs as the ordinary user.
void readAsOrdinaryUser() {
    ASSERT_NE(::geteuid(), 0u);
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
    ASSERT_TRUE(kesto::testing::secretServiceReachable()) << "no Secret Service for the user";
    const auto keyring = kesto::testing::busNameOwner("org.freedesktop.secrets");
    ASSERT_TRUE(keyring);

    const auto service = kesto::testing::uniqueServiceName();
    SecretServiceVault vault(service);
    const auto saved = kesto::testing::sampleConnection();
    vault.save(saved);
    ASSERT_EQ(vault.load(), saved);

    // A suspended daemon answers nothing: a read that returns is one served from memory.
    ::kill(*keyring, SIGSTOP);
    auto second = std::async(std::launch::async, [&] { return vault.load(); });
    const bool served = second.wait_for(3s) == std::future_status::ready;
    ::kill(*keyring, SIGCONT);
    ASSERT_TRUE(served) << "the second read went to the Secret Service";
    EXPECT_EQ(second.get(), saved);

    // Another process writes: the very next read gives what it wrote.
    const auto changed = kesto::testing::sampleConnection();
    const auto command = "printf %s '" + toJSON(changed).dump() +
                         "' | secret-tool store --label=other service " + service +
                         " account device-connection";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(vault.load(), changed);
    vault.remove();
}

TEST(SecretServiceUserTest, ANonDumpableOrdinaryUserReadsFromMemoryAndSeesOthersChanges) {
    if (std::getenv(asUser) != nullptr) {
        readAsOrdinaryUser();
        return;
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting the test as another user needs root";
    }
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
            ::setresuid(unprivileged, unprivileged, unprivileged) != 0) {
            ::_exit(126);
        }
        ::setenv(asUser, "1", 1);
        ::unsetenv("KESTO_TEST_SERVICES");
        ::execl("/bin/bash", "bash", KESTO_TEST_SERVICES_SCRIPT, self,
                "--gtest_filter=SecretServiceUserTest.*", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run as an ordinary user failed (see above)";
}

} // namespace
