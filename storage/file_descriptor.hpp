#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kesto {

// An open file descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    // Closes now and returns what close returns, for writers that must see a failed close.
    int close() noexcept;

private:
    int fd_;
};

// The file-system error for the current errno, naming what failed and where.
[[nodiscard]] std::filesystem::filesystem_error fileError(const std::string& what,
                                                          const std::filesystem::path& path);

// Writes every byte, retrying after interruptions; throws fileError(what, path) on failure.
void writeAll(int fd, const void* data, std::size_t size, const std::string& what,
              const std::filesystem::path& path);

// Flushes a folder's entries (creations, renames, removals) to the storage device; a folder
// that cannot be opened is left as it is.
void flushDirectory(const std::filesystem::path& directory) noexcept;

} // namespace kesto
