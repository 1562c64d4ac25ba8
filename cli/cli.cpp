#include "cli/cli.hpp"

#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/help_texts.hpp"
#include "cli/platform_advice.hpp"
#include "core/failure.hpp"
#include "core/version.hpp"
#include "storage/lock_holder.hpp"
#include "storage/private_directory.hpp"

namespace kesto::cli {
namespace {

// A second copy holds the lock: name it and say how to stop it.
void explainRunning(Terminal& terminal) {
    std::string who;
    try {
        if (const auto holder = lockHolder(supportDirectory()); holder && holder->pid != 0) {
            who = " (процесс " + std::to_string(holder->pid) +
                  (holder->command.empty() ? "" : ", " + holder->command) + ")";
        }
    } catch (const std::exception&) {
    }
    terminal.error("KESTO Signer уже запущен" + who + ". " +
                   std::string(platformAdvice().stopRunningCopy));
}

int dispatch(Terminal& terminal, const Invocation& invocation) {
    switch (invocation.command) {
    case Command::connect:
        return runConnect(terminal);
    case Command::status:
        return runStatus(terminal, invocation.json);
    case Command::run:
        return runAgent(terminal);
    case Command::logout:
        return runLogout(terminal, invocation.yes);
    case Command::doctor:
        return runDoctor(terminal, invocation.json);
    case Command::history:
        return runHistory(terminal, invocation);
    case Command::help:
    case Command::version:
        break;
    }
    return 0;
}

} // namespace

int runCommand(int argc, char** argv) {
    Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
    Invocation invocation;
    try {
        invocation = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::string hint = "kesto-signer --help";
        if (error.command) {
            hint = std::string("kesto-signer ") + commandName(*error.command) + " --help";
        }
        terminal.error("kesto-signer: " + error.message + " Подробнее: " + hint);
        return 2;
    }
    if (invocation.command == Command::version) {
        terminal.print(std::string("kesto-signer ") + kVersion);
        return 0;
    }
    if (invocation.command == Command::help || invocation.help) {
        auto text = helpText(invocation.help ? invocation.command : Command::help);
        text.pop_back();
        terminal.print(text);
        return 0;
    }
    // The model's flows need an event loop; no display is touched.
    QCoreApplication application(argc, argv);
    try {
        return dispatch(terminal, invocation);
    } catch (const SignerFailure& failure) {
        if (failure.code() == "ALREADY_RUNNING") {
            explainRunning(terminal);
        } else {
            terminal.error(noticeText(std::make_exception_ptr(failure)).value_or(""));
        }
    } catch (...) {
        const auto text = noticeText(std::current_exception());
        if (text) {
            terminal.error(*text);
        }
    }
    return 1;
}

} // namespace kesto::cli
