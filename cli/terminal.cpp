#include "cli/terminal.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include <termios.h>
#include <unistd.h>

#include "core/phone.hpp"

namespace kesto::cli {
namespace {

// Saved so that a signal arriving while echo is off can put the terminal back.
struct SavedMode {
    std::atomic<bool> saved{false};
    int descriptor = -1;
    termios mode{};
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

void wipe(std::string& text) noexcept {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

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
    while (!text.empty()) {
        const auto count = ::write(output_, text.data(), text.size());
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
    write(line);
    write("\n");
}

void Terminal::error(std::string_view line) {
    endProgress();
    if (colour_) {
        write("\033[31m");
        write(line);
        write("\033[0m\n");
    } else {
        write(line);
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

std::optional<std::string> Terminal::readRaw(std::string_view prompt, bool echo) {
    endProgress();
    std::string line;
    {
        // Echo goes off before the prompt shows, or a PIN typed at once would be echoed.
        const ModeChange mode(input_, echo || !interactive_, true);
        write(prompt);
        for (;;) {
            const auto byte = readByte(input_);
            if (!byte) {
                if (line.empty()) {
                    wipe(line);
                    if (!echo) {
                        write("\n");
                    }
                    return std::nullopt;
                }
                break;
            }
            if (*byte == '\n') {
                break;
            }
            if (*byte != '\r') {
                line += *byte;
            }
        }
    }
    if (!echo && interactive_) {
        write("\n"); // the Return the user typed was not echoed
    }
    return line;
}

std::optional<std::string> Terminal::readLine(std::string_view prompt) {
    return readRaw(prompt, true);
}

std::optional<std::string> Terminal::readSecret(std::string_view prompt) {
    return readRaw(prompt, false);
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
