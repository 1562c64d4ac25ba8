#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kesto::testing {

// Points HOME (and XDG_DATA_HOME) of this process and its children at `home`, so that the
// support directory and its lock are the test's own: macOS keeps it under the home, Linux
// under the data home. On macOS the keychain search list and the keychains are found under the
// home too, so those two are linked in from the real home and the user's keychain stays in use.
inline void isolateHome(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "data");
#if defined(__APPLE__)
    const char* real = std::getenv("HOME");
    if (real == nullptr || *real != '/') {
        throw std::runtime_error("HOME is not set");
    }
    const std::filesystem::path from(real);
    std::filesystem::create_directories(home / "Library" / "Preferences");
    for (const auto* item : {"Library/Keychains", "Library/Preferences/com.apple.security.plist"}) {
        if (std::filesystem::exists(from / item)) {
            std::filesystem::create_symlink(from / item, home / item);
        }
    }
#endif
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
}

// The folder that holds the support directory for a home isolated as above.
inline std::filesystem::path isolatedSupportRoot(const std::filesystem::path& home) {
#if defined(__APPLE__)
    return home / "Library" / "Application Support";
#else
    return home / "data";
#endif
}

} // namespace kesto::testing
