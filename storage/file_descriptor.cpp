#include "storage/file_descriptor.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "storage/full_sync.hpp"

namespace kesto {

int Descriptor::close() noexcept {
    const int status = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return status;
}

std::filesystem::filesystem_error fileError(const std::string& what,
                                            const std::filesystem::path& path) {
    return {what, path, std::error_code(errno, std::generic_category())};
}

void writeAll(int fd, const void* data, std::size_t size, const std::string& what,
              const std::filesystem::path& path) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const auto count = ::write(fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw fileError(what, path);
        }
        done += static_cast<std::size_t>(count);
    }
}

void flushDirectory(const std::filesystem::path& directory) noexcept {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)fullSync(fd.get());
    }
}

} // namespace kesto
