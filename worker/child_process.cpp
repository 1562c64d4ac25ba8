#include "worker/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker/child_process_platform.hpp"

extern char** environ;

namespace kesto {

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

SpawnSetup::SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
}

SpawnSetup::~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        throwErrno(errno, "close");
    }
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, int input, int output) {
    SpawnSetup setup;
    // The child starts with default signal handling and nothing blocked, whatever the
    // application does with SIGPIPE or SIGTERM.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, number);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Whatever the application or its libraries left without close-on-exec (a live TLS
    // connection, a wake-up socket, descriptors of the launching shell) stays behind.
    keepOnlyStandardDescriptors(setup, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const int error = posix_spawn(&pid_, argumentTexts[0].c_str(), &setup.actions,
                                  &setup.attributes, argv.data(), environ);
    if (error != 0) {
        throwErrno(error, "start worker");
    }
    // Without it the wait falls back to plain sleeping between checks.
    exitNotice_ = watchExit(pid_);
}

ChildProcess::~ChildProcess() {
    std::lock_guard lock(mutex_);
    if (reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void ChildProcess::signal(int number) noexcept {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
        ::kill(pid_, number);
    }
}

bool ChildProcess::exited() noexcept {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        reaped_ = result == pid_ || (result < 0 && errno == ECHILD);
    }
    return reaped_;
}

} // namespace kesto
