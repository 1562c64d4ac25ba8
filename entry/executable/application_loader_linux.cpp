#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "entry/application/application_main.hpp"
#include "entry/executable/application_loader.hpp"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The module target's file name, given by the build.
constexpr const char* moduleName = KESTO_APPLICATION_MODULE;

// Beside the executable in the build tree; in lib/kesto-signer next to bin once installed. A
// location that is not absolute would be looked up from the working directory, where anybody
// may have put a module: without /proc there is no module at all.
std::optional<fs::path> findModule(const fs::path& executable) {
    if (!executable.is_absolute()) {
        return std::nullopt;
    }
    const auto directory = executable.parent_path();
    const auto installed = directory.parent_path() / "lib" / "kesto-signer" / moduleName;
    std::error_code error;
    if (const auto beside = directory / moduleName; fs::is_regular_file(beside, error)) {
        return beside;
    }
    return installed;
}

// Whoever may write the module runs code as this user: only root or the owner of the
// executable may own it, and nobody else may write it.
bool trusted(const struct stat& module, const struct stat& executable) {
    return S_ISREG(module.st_mode) && (module.st_uid == 0 || module.st_uid == executable.st_uid) &&
           (module.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

int runApplicationModule(int argc, char** argv) {
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    const auto path = error ? std::nullopt : findModule(executable);
    if (!path) {
        std::fprintf(stderr, "KESTO Signer: не удалось определить, где установлена программа "
                             "(нужна файловая система /proc).\n");
        return 1;
    }
    struct stat moduleStatus {};
    struct stat executableStatus {};
    if (::stat(path->c_str(), &moduleStatus) == 0 &&
        ::stat(executable.c_str(), &executableStatus) == 0 &&
        !trusted(moduleStatus, executableStatus)) {
        std::fprintf(stderr,
                     "KESTO Signer: модуль программы %s не загружен: он должен принадлежать root "
                     "или владельцу программы и быть закрыт для записи группе и остальным.\n",
                     path->c_str());
        return 1;
    }
    // Never closed: the application ends with the process.
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = decltype(&kesto_application_main);
    const auto entry = module != nullptr
                           ? reinterpret_cast<Entry>(::dlsym(module, kApplicationMainSymbol))
                           : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "KESTO Signer: программа установлена не полностью: %s\n", ::dlerror());
        return 1;
    }
    return entry(argc, argv);
}

} // namespace kesto
