#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "entry/application/application_main.hpp"
#include "entry/executable/application_loader.hpp"
#include "worker/bridge/library_trust.hpp"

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

// Whoever may change the module, or a folder on its way, runs code as this user: root, the user
// and the owner of the executable (who may change the executable as well).
bridge::TrustedOwners moduleOwners(const fs::path& executable) {
    bridge::TrustedOwners owners{{0, ::geteuid()}};
    struct stat status {};
    if (::stat(executable.c_str(), &status) == 0) {
        owners.owners.push_back(status.st_uid);
    }
    return owners;
}

void refuse(const bridge::CheckedLibrary& module, const fs::path& path) {
    switch (module.trust()) {
    case bridge::LibraryTrust::missing:
        std::fprintf(stderr, "KESTO Signer: модуль программы %s не открывается: %s.\n",
                     path.c_str(),
                     module.openError() == ENOENT   ? "файла нет"
                     : module.openError() == EACCES ? "нет права его читать"
                                                    : std::strerror(module.openError()));
        return;
    case bridge::LibraryTrust::folder:
        std::fprintf(stderr,
                     "KESTO Signer: модуль программы %s не загружен: папка %s должна "
                     "принадлежать root или владельцу программы и быть закрыта для записи группе "
                     "и остальным.\n",
                     path.c_str(), module.folder().c_str());
        return;
    default:
        std::fprintf(stderr,
                     "KESTO Signer: модуль программы %s не загружен: он должен принадлежать root "
                     "или владельцу программы и быть закрыт для записи группе и остальным.\n",
                     path.c_str());
    }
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
    // Opened once, checked on the open file and loaded from it.
    const bridge::CheckedLibrary checked(path->string(), moduleOwners(executable));
    if (checked.trust() != bridge::LibraryTrust::trusted) {
        refuse(checked, *path);
        return 1;
    }
    // Never closed: the application ends with the process.
    void* module = checked.load();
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
