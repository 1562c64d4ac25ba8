// Another process of the same user can read neither a worker's memory nor the application's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "worker/child_process.hpp"
#include "worker/process_entry.hpp"

using namespace kesto;

namespace {

constexpr uid_t nobody = 65534;

enum Outcome { refused = 0, readable = 1, broken = 2 };

// In a child running as an ordinary user: starts a worker as that user and, once the worker
// waits for its request, tries to open its memory as a debugger would.
int probeWorkerAsOrdinaryUser() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        return broken;
    }
    try {
        auto input = makePipe();
        auto output = makePipe();
        ChildProcess worker(KESTO_SIGNER_PATH, {"--crypto"}, input.read.get(), output.write.get());
        const auto folder = "/proc/" + std::to_string(worker.pid());
        // A process closed to inspection has its /proc entries handed to root; wait for that
        // (or, when it never comes, a while) before trying.
        for (int i = 0; i < 100; ++i) {
            struct stat status {};
            if (::stat((folder + "/mem").c_str(), &status) == 0 && status.st_uid == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int memory = ::open((folder + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (memory >= 0) {
            ::close(memory);
            return readable;
        }
        return errno == EACCES || errno == EPERM ? refused : broken;
    } catch (...) {
        return broken;
    }
}

int exitStatusOf(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Inspection, AWorkersMemoryIsClosedToTheUsersOtherProcesses) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the probe as another user needs root";
    }
    EXPECT_EQ(exitStatusOf(probeWorkerAsOrdinaryUser), refused);
}

TEST(Inspection, TheProcessEntryClosesTheApplicationToo) {
    EXPECT_EQ(exitStatusOf([] {
                  disableCoreDumps();
                  return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1;
              }),
              0);
}

} // namespace
