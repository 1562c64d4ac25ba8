#include "worker/own_executable.hpp"

namespace kesto {

// The kernel's link to the running image, valid even after the file has been replaced.
std::filesystem::path ownExecutable() {
    return "/proc/self/exe";
}

} // namespace kesto
