#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kesto::testing {

// A fresh directory for one test, removed with everything in it afterwards. On macOS always
// below /tmp: TMPDIR there is a long per-user folder, and a home made in it puts the support
// directory's local socket past the 104 bytes a socket path may have.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
#if defined(__APPLE__)
        const char* base = nullptr;
#else
        const char* base = std::getenv("TMPDIR");
#endif
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/kesto-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept {
        return path_;
    }

private:
    std::filesystem::path path_;
};

} // namespace kesto::testing
