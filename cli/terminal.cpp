#include "cli/terminal.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "cli/display.hpp"
#include "core/bytes.hpp"
#include "core/phone.hpp"

namespace kesto::cli {
namespace {

// One more than the longest PIN accepted.
constexpr std::size_t secretRoom = 257;

// Saved so that a signal arriving while echo is off can put the terminal back.
struct SavedMode {
    std::atomic<bool> saved{false};
    int descriptor = -1;
    termios mode{};
    termios changed{};
};
SavedMode savedMode;

void restoreSaved() noexcept {
    if (savedMode.saved.exchange(false)) {
        tcsetattr(savedMode.descriptor, TCSANOW, &savedMode.mode);
    }
}

// Holds a changed mode for one read.
class ModeChange {
public:
    ModeChange(int descriptor, bool echo, bool canonical) {
        if (tcgetattr(descriptor, &savedMode.mode) != 0) {
            return;
        }
        savedMode.descriptor = descriptor;
        savedMode.saved = true;
        termios changed = savedMode.mode;
        if (!echo) {
            changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        }
        if (!canonical) {
            changed.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            changed.c_cc[VMIN] = 1;
            changed.c_cc[VTIME] = 0;
        }
        savedMode.changed = changed;
        tcsetattr(descriptor, TCSANOW, &changed);
    }
    ~ModeChange() { restoreSaved(); }
    ModeChange(const ModeChange&) = delete;
    ModeChange& operator=(const ModeChange&) = delete;
};

// One byte; nothing at the end of input.
std::optional<char> readByte(int descriptor) {
    char byte = 0;
    for (;;) {
        const auto count = ::read(descriptor, &byte, 1);
        if (count == 1) {
            return byte;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

// A stop (Ctrl+Z) in the middle of a hidden line: the terminal driver drops what was typed, so
// the line read after `fg` would be only the rest of the PIN. The handlers hand the user their
// terminal back while stopped, hide the input again on continuing, and wake the reader, which
// asks again.
std::atomic<bool> interrupted{false};
int wakeEnds[2] = {-1, -1};

void wake() noexcept {
    const auto saved = errno;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakeEnds[1], &byte, 1);
    errno = saved;
}

void setHandler(int number, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // a blocked read or poll returns
    sigaction(number, &action, previous);
}

extern "C" void onContinue(int) {
    if (savedMode.saved) {
        tcsetattr(savedMode.descriptor, TCSANOW, &savedMode.changed);
    }
    interrupted = true;
    wake();
}

extern "C" void onStop(int number) {
    if (savedMode.saved) {
        // Started by a script, this process is not the shell's child: the shell may already
        // have taken the terminal back. A stop for writing from the background here would be
        // continued by `fg`, and the raise below would then stop it once more, for good.
        sigset_t backgroundWrite;
        sigemptyset(&backgroundWrite);
        sigaddset(&backgroundWrite, SIGTTOU);
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &backgroundWrite, &before);
        tcsetattr(savedMode.descriptor, TCSANOW, &savedMode.mode);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    interrupted = true;
    wake();
    // Stop as the default action would; this returns once continued.
    setHandler(number, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, number);
    ::raise(number);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    setHandler(number, onStop);
    onContinue(SIGCONT);
}

// Portable form of a close-on-exec, non-blocking pipe: the flags are set once it is made.
bool openWakePipe() {
    if (::pipe(wakeEnds) != 0) {
        return false;
    }
    for (const int end : wakeEnds) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(wakeEnds[0]);
            ::close(wakeEnds[1]);
            return false;
        }
    }
    return true;
}

// The handlers above while one hidden line is read.
class StopWatch {
public:
    StopWatch() {
        if (wakeEnds[0] < 0 && !openWakePipe()) {
            wakeEnds[0] = wakeEnds[1] = -1;
        }
        interrupted = false;
        setHandler(SIGTSTP, onStop, &stop_);
        setHandler(SIGCONT, onContinue, &resume_);
    }
    ~StopWatch() {
        sigaction(SIGTSTP, &stop_, nullptr);
        sigaction(SIGCONT, &resume_, nullptr);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Waits for a byte of `descriptor`; false when the read was interrupted by a stop.
    static bool waitForInput(int descriptor) {
        for (;;) {
            if (interrupted.exchange(false)) {
                char drained[16];
                while (::read(wakeEnds[0], drained, sizeof drained) > 0) {
                }
                return false;
            }
            pollfd waiting[2] = {{descriptor, POLLIN, 0}, {wakeEnds[0], POLLIN, 0}};
            const int ready = ::poll(waiting, wakeEnds[0] < 0 ? 1 : 2, -1);
            if (ready > 0 && waiting[0].revents != 0 && !interrupted) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return true; // the read reports the failure
            }
        }
    }

private:
    struct sigaction stop_ {};
    struct sigaction resume_ {};
};

// The controlling terminal for a secret, as the user's own keyboard and screen.
class ControllingTerminal {
public:
    ControllingTerminal() : descriptor_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~ControllingTerminal() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    ControllingTerminal(const ControllingTerminal&) = delete;
    ControllingTerminal& operator=(const ControllingTerminal&) = delete;

    [[nodiscard]] int descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

} // namespace

Terminal::Terminal(int input, int output)
    : input_(input), output_(output), interactive_(isatty(input) == 1 && isatty(output) == 1),
      colour_(isatty(output) == 1) {}

Terminal::~Terminal() {
    endProgress();
    restoreSaved();
}

void Terminal::restoreAfterSignal() noexcept {
    restoreSaved();
}

void Terminal::write(std::string_view text) {
    writeTo(output_, text);
}

void Terminal::writeTo(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const auto count = ::write(descriptor, text.data(), text.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
}

void Terminal::print(std::string_view line) {
    endProgress();
    write(displayable(line, true));
    write("\n");
}

void Terminal::error(std::string_view line) {
    endProgress();
    if (colour_) {
        write("\033[31m");
        write(displayable(line, true));
        write("\033[0m\n");
    } else {
        write(displayable(line, true));
        write("\n");
    }
}

void Terminal::notice(std::string_view text, bool isError) {
    if (text.empty()) {
        return;
    }
    if (isError) {
        error(text);
    } else {
        print(text);
    }
}

void Terminal::progress(std::string_view text) {
    if (!interactive_) {
        return;
    }
    static constexpr std::array<std::string_view, 4> frames{"|", "/", "-", "\\"};
    write("\r\033[K");
    write(frames[static_cast<std::size_t>(spinner_++) % frames.size()]);
    write(" ");
    write(text);
    progressShown_ = true;
}

void Terminal::endProgress() {
    if (progressShown_) {
        write("\r\033[K");
        progressShown_ = false;
    }
}

std::optional<std::string> Terminal::readLine(std::string_view prompt) {
    endProgress();
    write(prompt);
    std::string line;
    for (;;) {
        const auto byte = readByte(input_);
        if (!byte) {
            if (line.empty()) {
                return std::nullopt;
            }
            return line;
        }
        if (*byte == '\n') {
            return line;
        }
        if (*byte != '\r') {
            line += *byte;
        }
    }
}

std::optional<std::string> Terminal::readSecret(std::string_view prompt) {
    endProgress();
    // Whatever standard output is (a pipe to tee, a file), the secret is typed on a terminal
    // with echo off: the controlling one, else standard input when it is one.
    const ControllingTerminal controlling;
    int descriptor = controlling.descriptor();
    int screen = descriptor;
    if (descriptor < 0 && isatty(input_) == 1) {
        descriptor = input_;
        screen = output_;
    }
    if (descriptor < 0) {
        error("PIN и коды вводятся только в терминале: запустите команду в терминале или по "
              "SSH с терминалом (ssh -t).");
        return std::nullopt;
    }
    const StopWatch watch;
    // Room for the longest PIN accepted and one character more, made once: a buffer that grew
    // would leave copies of what was typed in memory it gave back. What comes past it is
    // dropped, and the line is refused as too long.
    std::string line;
    line.reserve(secretRoom);
    for (;;) {
        // Echo goes off before the prompt shows, or a PIN typed at once would be echoed.
        const ModeChange mode(descriptor, false, true);
        writeTo(screen, prompt);
        bool again = false;
        for (;;) {
            if (!StopWatch::waitForInput(descriptor)) {
                again = true;
                break;
            }
            const auto byte = readByte(descriptor);
            if (!byte) {
                wipe(line);
                writeTo(screen, "\n");
                return std::nullopt;
            }
            if (*byte == '\n') {
                break;
            }
            if (*byte != '\r' && line.size() < secretRoom) {
                line += *byte;
            }
        }
        writeTo(screen, "\n"); // the Return the user typed was not echoed
        if (interrupted.exchange(false)) {
            again = true; // stopped after the last poll: what came is only a part
        }
        if (!again) {
            return line;
        }
        wipe(line);
        line.clear();
        writeTo(screen, "Ввод прерван. Введите заново.\n");
    }
}

std::optional<std::string> Terminal::readPhone(std::string_view prompt) {
    if (!interactive_) {
        auto line = readLine(prompt);
        if (!line) {
            return std::nullopt;
        }
        return phoneDigits(*line);
    }
    endProgress();
    std::string digits;
    const auto redraw = [&] {
        write("\r\033[K");
        write(prompt);
        // The whole mask with the cursor after the last digit, as the window's field shows it.
        static constexpr std::array<std::size_t, 11> cursor{4, 5, 6, 7, 10, 11, 12, 14, 15, 17, 18};
        const auto masked = maskedPhone(digits);
        write(masked);
        const auto back = masked.size() - cursor[digits.size()];
        if (back > 0) {
            write("\033[" + std::to_string(back) + "D");
        }
    };
    const ModeChange mode(input_, false, false);
    redraw();
    for (;;) {
        const auto byte = readByte(input_);
        if (!byte || *byte == 0x04) { // end of input, or Ctrl-D
            write("\n");
            return std::nullopt;
        }
        if (*byte == '\n' || *byte == '\r') {
            if (digits.size() == 10) {
                write("\n");
                return digits;
            }
            continue;
        }
        if (*byte == 0x7F || *byte == 0x08) {
            if (!digits.empty()) {
                digits.pop_back();
            }
        } else if (*byte == 0x15) { // Ctrl-U clears the line
            digits.clear();
        } else if (*byte >= '0' && *byte <= '9') {
            // Typed from the start, "+7" or "8" in front counts as the country code.
            digits = phoneDigits(digits + *byte);
        }
        redraw();
    }
}

std::optional<bool> Terminal::confirm(std::string_view question, bool fallback) {
    for (;;) {
        std::string prompt(question);
        prompt += fallback ? " [Д/н] " : " [д/Н] ";
        const auto answer = readLine(prompt);
        if (!answer) {
            return std::nullopt;
        }
        if (answer->empty()) {
            return fallback;
        }
        if (*answer == "д" || *answer == "Д" || *answer == "да" || *answer == "Да" ||
            *answer == "y" || *answer == "Y" || *answer == "yes") {
            return true;
        }
        if (*answer == "н" || *answer == "Н" || *answer == "нет" || *answer == "Нет" ||
            *answer == "n" || *answer == "N" || *answer == "no") {
            return false;
        }
        print("Ответьте «да» или «нет».");
    }
}

} // namespace kesto::cli
