#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/login_item.hpp"
#include "core/failure.hpp"
#include "core/settings.hpp"
#include "storage/home_directory.hpp"

namespace kesto {
namespace {

// One argument of Exec: quoted as a whole, with the characters desktop entries
// reserve inside quotes escaped by a backslash.
std::string quotedArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// The escapes of a value of type string; a literal "%" in Exec is written "%%".
std::string execValue(const std::string& command) {
    std::string value;
    for (const char c : command) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        case '%':
            value += "%%";
            break;
        default:
            value += c;
        }
    }
    return value;
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes the file through a temporary one in the same folder and a rename.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
    std::string temporary = path.string() + ".XXXXXX";
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        throwErrno("autostart entry");
    }
    const auto fail = [&](const char* what) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno(what);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("autostart entry write");
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fchmod(descriptor, 0644) != 0 || ::fsync(descriptor) != 0) {
        fail("autostart entry sync");
    }
    if (::close(descriptor) != 0) {
        ::unlink(temporary.c_str());
        throwErrno("autostart entry close");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("autostart entry rename");
    }
}

} // namespace

AutostartEntry::AutostartEntry(std::filesystem::path configHome, std::string applicationId,
                               std::filesystem::path executable)
    : path_(configHome / "autostart" / (applicationId + ".desktop")),
      executable_(std::move(executable)) {}

std::filesystem::path AutostartEntry::defaultConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        return config;
    }
    return homeDirectory() / ".config";
}

std::string AutostartEntry::contents() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=KESTO Signer\n"
           "Comment=Фоновое подписание документов KESTO\n"
           "Exec=" +
           execValue(quotedArgument(executable_.string()) + " " + std::string(backgroundArgument)) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void AutostartEntry::registerItem() {
    if (!executable_.is_absolute()) {
        throw SignerFailure("LOGIN_ITEM_FAILED");
    }
    std::filesystem::create_directories(path_.parent_path());
    writeAtomically(path_, contents());
}

void AutostartEntry::unregisterItem() {
    std::filesystem::remove(path_); // false, not a failure, when it is missing
}

bool AutostartEntry::registered() const {
    std::error_code error;
    return std::filesystem::is_regular_file(path_, error);
}

std::unique_ptr<LoginItem> makeLoginItem() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path configHome;
    try {
        configHome = AutostartEntry::defaultConfigHome();
    } catch (const std::system_error&) {
        // Without a home there is nowhere to register; registering will say so.
        executable.clear();
    }
    return std::make_unique<AutostartEntry>(configHome, settings::applicationIdentifier(),
                                            error ? std::filesystem::path() : executable);
}

} // namespace kesto
