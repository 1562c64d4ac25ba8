#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesto::cli {

enum class Command { help, version, connect, status, run, logout, doctor, history };

// One parsed command line of a subcommand.
struct Invocation {
    Command command = Command::help;
    bool help = false;                // the subcommand's own --help
    bool json = false;                // status, doctor, history
    std::optional<std::string> since; // history: a checked date
    bool yes = false;                 // logout, history --clear
    // history
    std::optional<std::string> sha256File; // the jobs of the document in this file
    std::optional<std::string> job;        // the job with this id (a checked UUID)
    bool csv = false;
    bool clear = false;
};

// A command line that cannot be run; the text says why.
struct UsageError {
    std::string message;
    std::optional<Command> command; // whose --help to point at
};

// True when the arguments name a subcommand (or ask for help) instead of the window: the first
// argument is a word, or --help, -h or --version.
[[nodiscard]] bool wantsCommand(int argc, const char* const* argv) noexcept;

// Throws UsageError.
[[nodiscard]] Invocation parseCommandLine(const std::vector<std::string>& arguments);

// The name typed for the command.
[[nodiscard]] const char* commandName(Command command) noexcept;

} // namespace kesto::cli
