#include "worker/own_executable.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <CoreFoundation/CoreFoundation.h>
#include <mach-o/dyld.h>

namespace kesto {
namespace {

struct Release {
    void operator()(CFTypeRef object) const noexcept { CFRelease(object); }
};

} // namespace

// The main bundle's executable; a program outside a bundle (the tests) is its own.
std::filesystem::path ownExecutable() {
    char path[PATH_MAX] = {};
    const CFBundleRef bundle = CFBundleGetMainBundle();
    if (bundle != nullptr) {
        const std::unique_ptr<std::remove_pointer_t<CFURLRef>, Release> url(
            CFBundleCopyExecutableURL(bundle));
        if (url && CFURLGetFileSystemRepresentation(url.get(), true, reinterpret_cast<UInt8*>(path),
                                                    sizeof path)) {
            return path;
        }
    }
    std::uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) {
        return std::filesystem::weakly_canonical(path);
    }
    return {};
}

} // namespace kesto
