#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "application_module.hpp"

namespace kesto {
namespace {

// Beside the executable in the build tree; in lib/kesto-signer next to bin once installed.
std::filesystem::path findModule() {
    std::error_code error;
    const auto directory = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (const auto& candidate :
         {directory / "kesto-signer-app.so",
          directory.parent_path() / "lib" / "kesto-signer" / "kesto-signer-app.so"}) {
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return directory.parent_path() / "lib" / "kesto-signer" / "kesto-signer-app.so";
}

} // namespace

int runApplicationModule(int argc, char** argv) {
    const auto path = findModule();
    // Never closed: the application ends with the process.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto entry =
        module != nullptr
            ? reinterpret_cast<int (*)(int, char**)>(::dlsym(module, "kesto_application_main"))
            : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "KESTO Signer: программа установлена не полностью: %s\n", ::dlerror());
        return 1;
    }
    return entry(argc, argv);
}

} // namespace kesto
