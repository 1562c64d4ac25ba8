#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.hpp"
#include "worker/bridge/api.hpp"
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/opened_file.hpp"

namespace kesto::bridge {
namespace {

// File type plus group-write and other-write: only a regular file nobody else can change.
constexpr mode_t trustMask = 0xF012;
constexpr mode_t regularFile = 0x8000;

std::mutex loadLock;
std::atomic<const API*> loaded{nullptr};

template <class Function> void resolve(void* library, const char* name, Function& entry) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        fail("CSP_RUNTIME_INCOMPATIBLE", 0);
    }
    entry = reinterpret_cast<Function>(symbol);
}

// An open descriptor, closed on every path.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int descriptor) noexcept : fd(descriptor) {}
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// Where the open file really is, every symbolic link resolved.
std::string pathOf(int fd) {
    auto path = openedFilePath(fd);
    if (!path) {
        fail("CSP_RUNTIME_UNTRUSTED", 0);
    }
    return *path;
}

void checkFolder(int fd) {
    struct stat status {};
    // A sticky folder of root's (such as /tmp) lets others add names, never rename or remove
    // root's own entries, and every entry below is checked in turn.
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_uid != 0 ||
        ((status.st_mode & 022) != 0 && (status.st_mode & S_ISVTX) == 0)) {
        fail("CSP_RUNTIME_UNTRUSTED", 0);
    }
}

// Every folder from the root down to the file belongs to root and nobody else may replace what
// it holds, so nobody but root can put another file at that place. Walked through descriptors
// that never follow a link, so a folder swapped for a link meanwhile fails the walk.
void checkFolders(const std::filesystem::path& file) {
    OpenFile folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    checkFolder(folder.fd);
    for (const auto& name : file.parent_path().relative_path()) {
        OpenFile next(
            ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        checkFolder(next.fd);
        std::swap(folder.fd, next.fd);
    }
}

API load() {
    API result{};
    const std::string path = settings::cspLibraryPath();
    // A relative path would be checked in the working directory but looked up by the loader.
    if (path.empty() || path.front() != '/') {
        fail("CSP_RUNTIME_UNTRUSTED", 0);
    }
    // Checked and loaded through one descriptor, so no link or rename can swap the file between.
    const OpenFile library(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (library.fd < 0) {
        fail("CSP_NOT_INSTALLED", 0);
    }
    struct stat status {};
    if (::fstat(library.fd, &status) != 0 || (status.st_mode & trustMask) != regularFile ||
        status.st_uid != 0) {
        fail("CSP_RUNTIME_UNTRUSTED", 0);
    }
    const auto located = pathOf(library.fd);
    checkFolders(located);
    result.library = ::dlopen(loadableName(library.fd, located).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.library == nullptr) {
        fail("CSP_RUNTIME_UNAVAILABLE", 0);
    }
    resolve(result.library, "GetLastError", result.GetLastError);
    resolve(result.library, "CertOpenStore", result.CertOpenStore);
    resolve(result.library, "CertCloseStore", result.CertCloseStore);
    resolve(result.library, "CertEnumCertificatesInStore", result.CertEnumCertificatesInStore);
    resolve(result.library, "CertFreeCertificateContext", result.CertFreeCertificateContext);
    resolve(result.library, "CertGetCertificateContextProperty",
            result.CertGetCertificateContextProperty);
    resolve(result.library, "CertFindCertificateInStore", result.CertFindCertificateInStore);
    resolve(result.library, "CertGetNameStringW", result.CertGetNameStringW);
    resolve(result.library, "CertGetCertificateChain", result.CertGetCertificateChain);
    resolve(result.library, "CertFreeCertificateChain", result.CertFreeCertificateChain);
    resolve(result.library, "CertVerifyCertificateChainPolicy",
            result.CertVerifyCertificateChainPolicy);
    resolve(result.library, "CryptAcquireCertificatePrivateKey",
            result.CryptAcquireCertificatePrivateKey);
    resolve(result.library, "CryptSetProvParam", result.CryptSetProvParam);
    resolve(result.library, "CryptReleaseContext", result.CryptReleaseContext);
    resolve(result.library, "CryptSignMessage", result.CryptSignMessage);
    resolve(result.library, "CryptVerifyDetachedMessageSignature",
            result.CryptVerifyDetachedMessageSignature);
    return result;
}

} // namespace

const API& api() {
    if (const API* ready = loaded.load(std::memory_order_acquire)) {
        return *ready;
    }
    std::lock_guard lock(loadLock);
    if (const API* ready = loaded.load(std::memory_order_relaxed)) {
        return *ready;
    }
    // Lives for the rest of the process, like the library it describes.
    const API* created = new API(load());
    loaded.store(created, std::memory_order_release);
    return *created;
}

} // namespace kesto::bridge
