#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto::cli {

// The user's terminal: prompts, hidden and masked input, one-line progress. Works on plain
// pipes too (scripts), where it reads lines and shows no progress.
class Terminal {
public:
    Terminal(int input, int output);
    ~Terminal(); // restores the terminal's mode
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool interactive() const noexcept { return interactive_; }

    void print(std::string_view line);
    // An error line, red on a terminal.
    void error(std::string_view line);
    // A notice as the window shows it: red for an error, plain for information.
    void notice(std::string_view text, bool isError);

    // One line typed with echo; nothing at the end of input.
    [[nodiscard]] std::optional<std::string> readLine(std::string_view prompt);
    // One line typed without echo on the controlling terminal (else standard input when it is a
    // terminal), for the PIN; nothing, said on the screen, without any terminal. A stop (Ctrl+Z)
    // drops what was typed and asks again. The caller wipes the result.
    [[nodiscard]] std::optional<std::string> readSecret(std::string_view prompt);
    // A phone number echoed through the mask as it is typed; returns its national digits.
    [[nodiscard]] std::optional<std::string> readPhone(std::string_view prompt);
    // "да"/"нет" (also y/n); an empty answer takes `fallback`.
    [[nodiscard]] std::optional<bool> confirm(std::string_view question, bool fallback);

    // A progress line redrawn in place until `endProgress`; nothing on a pipe.
    void progress(std::string_view text);
    void endProgress();

    // The mode in force when the terminal was opened, for a signal handler that must leave.
    static void restoreAfterSignal() noexcept;

private:
    void write(std::string_view text);
    void writeTo(int descriptor, std::string_view text);

    int input_;
    int output_;
    bool interactive_;
    bool colour_;
    bool progressShown_ = false;
    int spinner_ = 0;
};

} // namespace kesto::cli
