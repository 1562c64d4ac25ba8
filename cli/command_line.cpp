#include "cli/command_line.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cli/history_view.hpp"
#include "core/uuid.hpp"

namespace kesto::cli {
namespace {

constexpr std::array<std::pair<std::string_view, Command>, 7> commands{{
    {"connect", Command::connect},
    {"status", Command::status},
    {"run", Command::run},
    {"logout", Command::logout},
    {"doctor", Command::doctor},
    {"history", Command::history},
    {"help", Command::help},
}};

bool isHelp(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

} // namespace

bool wantsCommand(int argc, const char* const* argv) noexcept {
    if (argc < 2 || argv[1] == nullptr) {
        return false;
    }
    const std::string_view first = argv[1];
    if (isHelp(first) || first == "--version") {
        return true;
    }
    // Options such as --background or Qt's own (-platform …) belong to the window.
    return !first.empty() && first.front() != '-';
}

const char* commandName(Command command) noexcept {
    for (const auto& [name, value] : commands) {
        if (value == command) {
            return name.data();
        }
    }
    return "";
}

Invocation parseCommandLine(const std::vector<std::string>& arguments) {
    Invocation invocation;
    if (arguments.empty() || isHelp(arguments.front())) {
        return invocation;
    }
    if (arguments.front() == "--version") {
        invocation.command = Command::version;
        return invocation;
    }
    bool known = false;
    for (const auto& [name, value] : commands) {
        if (arguments.front() == name) {
            invocation.command = value;
            known = true;
        }
    }
    if (!known) {
        throw UsageError{"неизвестная команда «" + arguments.front() + "».", std::nullopt};
    }
    const Command command = invocation.command;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (isHelp(argument)) {
            invocation.help = true;
        } else if (argument == "--json" &&
                   (command == Command::status || command == Command::doctor ||
                    command == Command::history)) {
            invocation.json = true;
        } else if (command == Command::history &&
                   (argument == "--since" || argument.starts_with("--since="))) {
            std::string value;
            if (argument != "--since") {
                value = argument.substr(8);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if (!parseSince(value)) {
                throw UsageError{
                    "после --since нужна дата ДД.ММ.ГГГГ или ГГГГ-ММ-ДД, например 01.12.2026.",
                    command};
            }
            invocation.since = value;
        } else if (command == Command::history &&
                   (argument == "--sha256" || argument == "--job" ||
                    argument.starts_with("--sha256=") || argument.starts_with("--job="))) {
            const bool file = argument.starts_with("--sha256");
            const auto equals = argument.find('=');
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if (file && value.empty()) {
                throw UsageError{"после --sha256 нужен путь к файлу.", command};
            }
            if (!file && !Uuid::parse(value)) {
                throw UsageError{"после --job нужен номер задания, например "
                                 "3f2c8a1e-5b7d-4c21-9e0a-1d2b3c4d5e6f.",
                                 command};
            }
            (file ? invocation.sha256File : invocation.job) = value;
        } else if (argument == "--csv" && command == Command::history) {
            invocation.csv = true;
        } else if (argument == "--clear" && command == Command::history) {
            invocation.clear = true;
        } else if ((argument == "--yes" || argument == "-y") &&
                   (command == Command::logout || command == Command::history)) {
            invocation.yes = true;
        } else if (command == Command::help && i == 1) {
            // "help doctor" is "doctor --help".
            auto named = parseCommandLine({argument, "--help"});
            if (named.command == Command::help) {
                return invocation;
            }
            return named;
        } else {
            const bool option = argument.starts_with("-");
            throw UsageError{std::string(option ? "неизвестный параметр «" : "лишний аргумент «") +
                                 argument + "».",
                             command};
        }
    }
    if (invocation.command == Command::history) {
        const bool listing = invocation.json || invocation.csv || invocation.since ||
                             invocation.sha256File || invocation.job;
        if (invocation.json && invocation.csv) {
            throw UsageError{"выберите одно: --json или --csv.", Command::history};
        }
        if (invocation.clear ? listing : invocation.yes) {
            throw UsageError{"--clear (и только с ним --yes) не сочетается с другими параметрами.",
                             Command::history};
        }
    }
    return invocation;
}

} // namespace kesto::cli
