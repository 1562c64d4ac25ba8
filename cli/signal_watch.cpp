#include "cli/signal_watch.hpp"

#include <csignal>
#include <unistd.h>

#include "cli/terminal.hpp"

namespace kesto::cli {
namespace {

extern "C" void leave(int number) {
    Terminal::restoreAfterSignal();
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, "\n", 1);
    ::_exit(128 + number);
}

} // namespace

void leaveOnSignal() {
    // A closed terminal (SIGHUP) and a quit key (SIGQUIT) leave the terminal as it was, too.
    struct sigaction action {};
    action.sa_handler = leave;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(number, &action, nullptr);
    }
}

} // namespace kesto::cli
