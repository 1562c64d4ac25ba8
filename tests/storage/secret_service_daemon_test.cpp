// The vault against a keyring daemon the test owns: it stops, locks and replaces it, so it runs
// in a session of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

#include <gio/gio.h>

#include "core/failure.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "tests/storage/bus_name_owner.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using namespace std::chrono_literals;
using kesto::testing::busNameOwner;
using kesto::testing::codeOf;
using kesto::testing::sampleConnection;

namespace {

// The Secret Service's owner, asked on the vault's own bus connection, so that whatever the bus
// said before the answer has reached the vault.
std::optional<pid_t> serviceOwner() {
    return busNameOwner("org.freedesktop.secrets");
}

template <class Condition> bool within(std::chrono::seconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ends whatever keyring daemon serves the bus and starts one of its own on an empty data
// folder, unlocked by its password as the test command does; ends it again at the end.
class KeyringDaemon {
public:
    KeyringDaemon() { restart(); }
    ~KeyringDaemon() { stop(); }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    void restart() {
        stop();
        if (const auto other = serviceOwner()) {
            ::kill(*other, SIGTERM);
            ASSERT_TRUE(within(10s, [] { return !serviceOwner(); })) << "the old daemon stayed";
        }
        const auto data = home_.path() / ("data-" + std::to_string(++starts_));
        const auto command = "printf kesto-test | XDG_DATA_HOME='" + data.string() +
                             "' gnome-keyring-daemon --foreground --unlock --components=secrets"
                             " >/dev/null 2>&1 & echo $!";
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        int pid = 0;
        ASSERT_EQ(std::fscanf(shell, "%d", &pid), 1);
        ::pclose(shell);
        pid_ = pid;
        ASSERT_TRUE(within(10s, [&] { return serviceOwner() == pid_; })) << "no new daemon";
    }

    void suspend() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            (void)within(10s, [] { return !serviceOwner(); });
            pid_ = 0;
        }
    }

    kesto::testing::TemporaryDirectory home_;
    int starts_ = 0;
    pid_t pid_ = 0;
};

class SecretServiceDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Asked once: each test ends the daemon it started.
        static const bool reachable = kesto::testing::secretServiceReachable();
        if (!reachable) {
            GTEST_SKIP() << "no Secret Service on the session bus";
        }
        daemon.emplace();
    }

    std::optional<KeyringDaemon> daemon;
};

// A suspended daemon answers nothing: a read that returns is one served from memory.
TEST_F(SecretServiceDaemonTest, AKeptConnectionIsReadFromMemoryUntilItsAgeRunsOut) {
    constexpr auto keptFor = 4s;
    SecretServiceVault vault(kesto::testing::uniqueServiceName(), keptFor);
    const auto saved = sampleConnection();
    vault.save(saved);
    ASSERT_EQ(vault.load(), saved);
    const auto kept = std::chrono::steady_clock::now();

    daemon->suspend();
    auto fromMemory = std::async(std::launch::async, [&] { return vault.load(); });
    const bool served = fromMemory.wait_for(keptFor / 2) == std::future_status::ready;
    daemon->resume();
    ASSERT_TRUE(served) << "the read went to the service";
    EXPECT_EQ(fromMemory.get(), saved);

    std::this_thread::sleep_until(kept + keptFor);
    daemon->suspend();
    auto aged = std::async(std::launch::async, [&] { return vault.load(); });
    const bool waited = aged.wait_for(1s) == std::future_status::timeout;
    daemon->resume();
    EXPECT_TRUE(waited) << "a read past the age was served from memory";
    EXPECT_EQ(aged.get(), saved);
}

// Another process locks the collection: the very next read asks the service, and says the
// store is locked.
TEST_F(SecretServiceDaemonTest, ALockByAnotherProcessIsSeenByTheNextRead) {
    SecretServiceVault vault(kesto::testing::uniqueServiceName());
    const auto saved = sampleConnection();
    vault.save(saved);
    ASSERT_EQ(vault.load(), saved);
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
    // Long enough for every message of the lock to be read and queued: only the vault's own
    // watch can tell it then.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(codeOf([&] { (void)vault.load(); }), "KEYCHAIN_LOCKED");
}

// The new daemon keeps its items elsewhere: a vault that read the old one's must not give
// them, nor fail on the old daemon's session.
TEST_F(SecretServiceDaemonTest, ARestartedServiceIsSeenByTheNextRead) {
    SecretServiceVault vault(kesto::testing::uniqueServiceName());
    const auto saved = sampleConnection();
    vault.save(saved);
    ASSERT_EQ(vault.load(), saved);

    daemon->restart();
    EXPECT_EQ(vault.load(), std::nullopt);

    const auto again = sampleConnection();
    vault.save(again);
    EXPECT_EQ(vault.load(), again);
}

} // namespace
