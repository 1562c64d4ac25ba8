#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kesto {

// An owned file descriptor, closed on destruction.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept;
    // Closes now; throws std::system_error when the close reports an error.
    void close();

private:
    int fd_ = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// A close-on-exec pipe, so that no other child inherits either end.
[[nodiscard]] Pipe makePipe();

// One child process with its standard input and output connected to given descriptors and its
// standard error on the null device. Signals are never sent once the process is reaped, so a
// recycled process id cannot be hit; the destructor kills and reaps a child still running, so
// no child outlives its owner and none is left a zombie.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 int input, int output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Sends the signal unless the child has been reaped. Safe from any thread.
    void signal(int number) noexcept;

    // Reaps the child when it has exited; true once it has.
    [[nodiscard]] bool exited() noexcept;

    // Waits up to `limit` for the child to exit or for `wake` (a descriptor that turns
    // readable, or -1) to be signalled, whichever comes first.
    void waitFor(std::chrono::milliseconds limit, int wake) const noexcept;

private:
    pid_t pid_ = -1;
    FileDescriptor exitNotice_; // readable once the child has exited; may be absent
    std::mutex mutex_;
    bool reaped_ = false;
};

} // namespace kesto
