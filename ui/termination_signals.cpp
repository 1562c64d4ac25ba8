#include "ui/termination_signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>

namespace kesto::ui {
namespace {

// The handler may only write to a pipe; the main loop reads it.
int pipeEnds[2] = {-1, -1};

extern "C" void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // A plain pipe and fcntl, which every system has. No child is started this early.
    if (::pipe(pipeEnds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    for (const int end : pipeEnds) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "fcntl");
        }
    }
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::drain() {
    std::array<char, 16> bytes{};
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], bytes.data(), bytes.size())) > 0) {
        for (ssize_t k = 0; k < count; ++k) {
            emit received();
        }
    }
}

} // namespace kesto::ui
