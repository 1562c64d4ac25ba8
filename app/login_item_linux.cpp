#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/login_item_linux.hpp"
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

// What an entry on disk says, as far as this program cares.
struct EntryFacts {
    bool exists = false;
    bool disabled = false;
    std::optional<std::string> exec; // the raw value
};

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

EntryFacts readEntry(const std::filesystem::path& path) {
    EntryFacts facts;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return facts;
    }
    facts.exists = true;
    std::ifstream file(path);
    bool main = false;
    for (std::string line; std::getline(file, line);) {
        const auto text = trimmed(line);
        if (text.starts_with('[')) {
            main = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!main || equals == std::string::npos) {
            continue;
        }
        const auto key = trimmed(std::string_view(text).substr(0, equals));
        const auto value = trimmed(std::string_view(text).substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            facts.disabled = true;
        } else if (key == "Exec") {
            facts.exec = value;
        }
    }
    return facts;
}

} // namespace

std::filesystem::path installedExecutable(const std::filesystem::path& running) {
    constexpr std::string_view replaced = " (deleted)";
    const auto text = running.string();
    if (!text.ends_with(replaced)) {
        return running;
    }
    std::filesystem::path installed = text.substr(0, text.size() - replaced.size());
    std::error_code error;
    return std::filesystem::is_regular_file(installed, error) ? installed : std::filesystem::path();
}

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

std::string AutostartEntry::execLine() const {
    return execValue(quotedArgument(executable_.string()) + " " + std::string(backgroundArgument));
}

std::string AutostartEntry::contents(bool enabled) const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=KESTO Signer\n"
           "Comment=Фоновое подписание документов KESTO\n"
           "Exec=" +
           execLine() +
           "\n"
           "Terminal=false\n" +
           (enabled ? "X-GNOME-Autostart-enabled=true\n"
                    : "Hidden=true\n"
                      "X-GNOME-Autostart-enabled=false\n");
}

void AutostartEntry::registerItem() {
    if (!executable_.is_absolute()) {
        throw SignerFailure("LOGIN_ITEM_FAILED");
    }
    const auto facts = readEntry(path_);
    if (facts.exists && facts.exec == execLine()) {
        return; // in place, switched on or off as the user left it
    }
    std::filesystem::create_directories(path_.parent_path());
    writeAtomically(path_, contents(!facts.disabled));
}

void AutostartEntry::unregisterItem() {
    std::filesystem::remove(path_); // false, not a failure, when it is missing
}

bool AutostartEntry::registered() const {
    std::error_code error;
    return std::filesystem::is_regular_file(path_, error);
}

LoginItemState AutostartEntry::state() const {
    const auto facts = readEntry(path_);
    if (!facts.exists) {
        return LoginItemState::missing;
    }
    if (facts.disabled) {
        return LoginItemState::disabled;
    }
    if (executable_.is_absolute() && facts.exec != execLine()) {
        return LoginItemState::stale;
    }
    return LoginItemState::enabled;
}

std::unique_ptr<LoginItem> makeLoginItem() {
    std::error_code error;
    auto executable = installedExecutable(std::filesystem::read_symlink("/proc/self/exe", error));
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
