#include "app/termination_signals.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>

namespace kesto {
namespace {

// One pipe for the life of the process: the handler may only write to it, and a handler still
// running on another thread while a bridge goes away never writes to a descriptor reused since.
struct SignalPipe {
    int read = -1;
    int write = -1;
};

// A plain pipe and fcntl, which every system has.
SignalPipe makePipe() {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    for (const int end : ends) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK) != 0) {
            const auto error = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            throw std::system_error(error, std::generic_category(), "fcntl");
        }
    }
    return {ends[0], ends[1]};
}

const SignalPipe& signalPipe() {
    static const SignalPipe made = makePipe(); // made again on the next call if this throws
    return made;
}

std::atomic<int> writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
bool alive = false;

extern "C" void onSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(writeEnd.load(), &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (alive) {
        throw std::logic_error("one termination signal bridge at a time");
    }
    const auto& pipe = signalPipe();
    // Bytes left by a delivery that raced the last bridge's end are not this one's.
    char stale[16];
    while (::read(pipe.read, stale, sizeof stale) > 0) {
    }
    writeEnd = pipe.write;
    alive = true;
    notifier_ = new QSocketNotifier(pipe.read, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t k = 0; k < numbers_.size(); ++k) {
        if (::sigaction(numbers_[k], nullptr, &previous_[k]) != 0) {
            continue;
        }
        // Whoever started the process with hang-ups ignored meant it to outlive its terminal.
        if (numbers_[k] == SIGHUP && previous_[k].sa_handler == SIG_IGN) {
            continue;
        }
        taken_[k] = ::sigaction(numbers_[k], &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t k = 0; k < numbers_.size(); ++k) {
        if (taken_[k]) {
            ::sigaction(numbers_[k], &previous_[k], nullptr);
        }
    }
    alive = false;
}

void TerminationSignals::drain() {
    char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(signalPipe().read, bytes, sizeof bytes)) > 0) {
        for (ssize_t k = 0; k < count; ++k) {
            Q_EMIT received(static_cast<unsigned char>(bytes[k]));
        }
    }
}

} // namespace kesto
