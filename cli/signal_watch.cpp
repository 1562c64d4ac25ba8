#include "cli/signal_watch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "cli/terminal.hpp"

namespace kesto::cli {
namespace {

int pipeEnds[2] = {-1, -1};

extern "C" void forwardSignal(int number) {
    const auto saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

extern "C" void leave(int number) {
    Terminal::restoreAfterSignal();
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, "\n", 1);
    ::_exit(128 + number);
}

void install(void (*handler)(int), std::initializer_list<int> numbers) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        sigaction(number, &action, nullptr);
    }
}

} // namespace

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (pipeEnds[0] < 0) {
        if (::pipe(pipeEnds) != 0) {
            return;
        }
        for (const int end : pipeEnds) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        }
    }
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1) {
            onSignal_(static_cast<unsigned char>(byte));
        }
    });
    install(forwardSignal, {SIGINT, SIGTERM});
}

SignalWatch::~SignalWatch() {
    install(SIG_DFL, {SIGINT, SIGTERM});
}

void leaveOnSignal() {
    // A closed terminal (SIGHUP) and a quit key (SIGQUIT) leave the terminal as it was, too.
    install(leave, {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
}

} // namespace kesto::cli
