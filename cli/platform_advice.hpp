#pragma once

#include <string_view>

namespace kesto::cli {

// The terminal's advice that names the platform's own tools: systemd and the Secret Service on
// Linux, the login items and the keychain on macOS.
struct PlatformAdvice {
    std::string_view enableWanted;     // autostart chosen at pairing, but nothing is in place
    std::string_view enableOffered;    // autostart not chosen
    std::string_view startBackground;  // a connection, and no copy running
    std::string_view stopRunningCopy;  // a command needs the copy that holds the lock gone
    std::string_view afterConnect;     // connect's last line: signing without the window
    std::string_view storeUnreachable; // the secret store does not answer: what it is
    std::string_view storeUnreachableAdvice;
    std::string_view storeMissingAdvice; // no default keychain or collection
    std::string_view storeLockedAdvice;
};

[[nodiscard]] const PlatformAdvice& platformAdvice() noexcept;

} // namespace kesto::cli
