#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/app_lock.hpp"
#include "storage/lock_holder.hpp"
#include "tests/support/temporary_directory.hpp"

extern char** environ;

using namespace kesto;
using kesto::testing::TemporaryDirectory;

namespace {

// lock_holder running as a real process, its standard input and output on pipes.
class Holder {
public:
    explicit Holder(std::vector<std::string> arguments) {
        int input[2];
        int output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) {
            throw std::runtime_error("pipe");
        }
        for (const int end : {input[0], input[1], output[0], output[1]}) {
            (void)::fcntl(end, F_SETFD, FD_CLOEXEC);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), KESTO_LOCK_HOLDER);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int status =
            ::posix_spawn(&pid_, KESTO_LOCK_HOLDER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (status != 0) {
            throw std::runtime_error("posix_spawn");
        }
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        ::close(output_);
    }

    pid_t pid() const noexcept { return pid_; }

    // The first line the holder reports.
    std::string line() {
        std::string text;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') {
            text.push_back(c);
        }
        return text;
    }

    // Closes its input and waits for it to exit; returns the exit status.
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

std::string lockCode(const std::filesystem::path& root) {
    try {
        AppLock lock(root);
    } catch (const SignerFailure& failure) {
        return failure.code();
    }
    return "locked";
}

TEST(AppLockTest, ASecondProcessIsRefusedUntilTheFirstHasExited) {
    TemporaryDirectory root;
    Holder first({"hold", root.path().string()});
    ASSERT_EQ(first.line(), "locked");

    Holder second({"hold", root.path().string()});
    EXPECT_EQ(second.line(), "ALREADY_RUNNING");
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(lockCode(root.path()), "ALREADY_RUNNING");

    EXPECT_EQ(first.finish(), 0);
    ASSERT_TRUE(std::filesystem::exists(root.path() / "app.lock"));
    Holder third({"hold", root.path().string()});
    EXPECT_EQ(third.line(), "locked");
}

TEST(AppLockTest, TheHolderNamedIsTheProcessHoldingTheLockWhileItHoldsIt) {
    TemporaryDirectory root;
    EXPECT_FALSE(lockHolder(root.path())) << "no lock file yet";
    Holder first({"hold", root.path().string()});
    ASSERT_EQ(first.line(), "locked");

    const auto holder = lockHolder(root.path());
    ASSERT_TRUE(holder);
#ifdef __APPLE__
    EXPECT_EQ(holder->pid, 0) << "macOS names no holder";
#else
    EXPECT_EQ(holder->pid, first.pid());
    EXPECT_EQ(holder->command, "lock_holder hold " + root.path().string());
#endif
    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(std::filesystem::exists(appLockFile(root.path())));
    EXPECT_FALSE(lockHolder(root.path())) << "the file stays, its lock is gone";
}

TEST(AppLockTest, AChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
    TemporaryDirectory root;
    std::optional<AppLock> lock(root.path());
    Holder child({"wait"});
    ASSERT_EQ(child.line(), "waiting");
    lock.reset();

    Holder next({"hold", root.path().string()});
    EXPECT_EQ(next.line(), "locked") << "the child inherited the lock descriptor";
}

TEST(AppLockTest, TheLockFileIsCreatedPrivateAndNeverWritten) {
    TemporaryDirectory root;
    const auto previous = ::umask(0);
    {
        AppLock lock(root.path());
        EXPECT_GE(lock.descriptor(), 0);
    }
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::lstat((root.path() / "app.lock").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600);
    EXPECT_EQ(status.st_size, 0);
}

TEST(AppLockTest, ASymbolicLinkInPlaceOfTheLockFileIsRefusedAndItsTargetUntouched) {
    TemporaryDirectory root;
    TemporaryDirectory elsewhere;
    const auto target = elsewhere.path() / "target";
    std::filesystem::create_symlink(target, root.path() / "app.lock");
    EXPECT_EQ(lockCode(root.path()), "ALREADY_RUNNING") << "dangling link";
    EXPECT_FALSE(std::filesystem::exists(target));

    { std::ofstream(target) << "keep"; }
    EXPECT_EQ(lockCode(root.path()), "ALREADY_RUNNING") << "link to a file";
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
}

TEST(AppLockTest, ALockFileOfAnotherUserIsReplacedNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "planting another user's file needs root";
    }
    TemporaryDirectory root;
    const auto file = root.path() / "app.lock";
    { std::ofstream(file) << ""; }
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ::chmod(file.c_str(), 0600);
    {
        AppLock lock(root.path());
        struct stat status {};
        ASSERT_EQ(::fstat(lock.descriptor(), &status), 0);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600);
}

TEST(AppLockTest, AMissingRootIsRefused) {
    TemporaryDirectory root;
    EXPECT_EQ(lockCode(root.path() / "missing"), "ALREADY_RUNNING");
}

} // namespace
