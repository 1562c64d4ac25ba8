#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "entry/application/application_main.hpp"
#include "entry/executable/application_loader.hpp"
#include "worker/own_executable.hpp"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The module target's file name, given by the build.
constexpr const char* moduleName = KESTO_APPLICATION_MODULE;

// Whoever may write the module runs code as this user: only root or the owner of the
// executable may own it, and nobody else may write it.
bool trusted(const struct stat& module, const struct stat& executable) {
    return S_ISREG(module.st_mode) && (module.st_uid == 0 || module.st_uid == executable.st_uid) &&
           (module.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// The bundle keeps the application in Contents/Frameworks, beside the libraries it links, and
// the executable in Contents/MacOS: kesto-signer.app/Contents/{MacOS,Frameworks}, in the build
// tree as once installed.
int runApplicationModule(int argc, char** argv) {
    const auto executable = ownExecutable();
    if (!executable.is_absolute()) {
        std::fprintf(stderr, "KESTO Signer: не удалось определить, где установлена программа.\n");
        return 1;
    }
    const auto path = executable.parent_path().parent_path() / "Frameworks" / moduleName;
    struct stat moduleStatus {};
    struct stat executableStatus {};
    if (::stat(path.c_str(), &moduleStatus) == 0 &&
        ::stat(executable.c_str(), &executableStatus) == 0 &&
        !trusted(moduleStatus, executableStatus)) {
        std::fprintf(stderr,
                     "KESTO Signer: модуль программы %s не загружен: он должен принадлежать root "
                     "или владельцу программы и быть закрыт для записи группе и остальным.\n",
                     path.c_str());
        return 1;
    }
    // Never closed: the application ends with the process.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
