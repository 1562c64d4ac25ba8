#include "agent/computer_name.hpp"

#include <memory>
#include <type_traits>

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

namespace kesto {
namespace {

struct Release {
    void operator()(CFTypeRef object) const noexcept { CFRelease(object); }
};

} // namespace

// The name set in System Settings → General → Sharing, read from the system configuration's
// store: unlike the host object's names, it does no network name lookups.
std::optional<std::string> computerName() {
    const std::unique_ptr<std::remove_pointer_t<CFStringRef>, Release> name(
        SCDynamicStoreCopyComputerName(nullptr, nullptr));
    if (!name || CFStringGetLength(name.get()) == 0) {
        return std::nullopt;
    }
    const CFIndex capacity =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(name.get()), kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(name.get(), text.data(), capacity, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

} // namespace kesto
