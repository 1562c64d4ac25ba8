// A misbehaving stand-in for the worker, chosen by the name it is started under
// ("fake-worker-<behaviour>"). Writes its process id to $KESTO_FAKE_WORKER_PIDFILE when set.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/base64.hpp"

namespace {

std::string readInput() {
    std::string input;
    char chunk[65536];
    ssize_t count;
    while ((count = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0) {
        input.append(chunk, static_cast<std::size_t>(count));
    }
    return input;
}

void writeOutput(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) {
            std::exit(3);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A valid reply padded with an ignored member to exactly `size` bytes.
std::string paddedReply(std::size_t size) {
    const std::string head = R"({"ok":true,"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

[[noreturn]] void hang() {
    for (;;) {
        ::pause();
    }
}

} // namespace

int main(int, char** argv) {
    std::string behaviour = argv[0];
    behaviour = behaviour.substr(behaviour.rfind("fake-worker-") + 12);
    if (const char* pidFile = std::getenv("KESTO_FAKE_WORKER_PIDFILE")) {
        std::ofstream(pidFile) << ::getpid() << '\n';
    }
    if (behaviour == "gone") {
        return 0;
    }
    if (behaviour == "stubborn") {
        std::signal(SIGTERM, SIG_IGN);
    }
    const auto input = readInput();
    if (behaviour == "silent" || behaviour == "stubborn") {
        hang();
    }
    if (behaviour == "flood") {
        const std::string block(65536, 'x');
        for (;;) {
            writeOutput(block);
        }
    }
    if (behaviour == "record") {
        if (const char* record = std::getenv("KESTO_FAKE_WORKER_RECORD")) {
            std::ofstream(record, std::ios::binary) << input;
        }
        writeOutput(R"({"ok":false,"code":"RECORDED"})");
        return 1;
    }
    if (behaviour == "exact-limit") {
        writeOutput(paddedReply(4'194'304));
    } else if (behaviour == "over-limit") {
        writeOutput(paddedReply(4'194'305));
    } else if (behaviour == "ok-exit-1") {
        writeOutput(R"({"ok":true,"certificates":[]})");
        return 1;
    } else if (behaviour == "empty") {
        return 0;
    } else if (behaviour == "truncated") {
        writeOutput(R"({"ok":tr)");
    } else if (behaviour == "no-code") {
        writeOutput(R"({"ok":false})");
    } else if (behaviour == "native") {
        writeOutput(R"({"ok":false,"code":"TOKEN_PIN_REJECTED","native":"0x8010006B"})");
    } else if (behaviour == "canned") {
        // Answers with the signature bytes found in $KESTO_FAKE_WORKER_REPLY, in Base64.
        std::ifstream in(std::getenv("KESTO_FAKE_WORKER_REPLY"), std::ios::binary);
        const std::string signature(std::istreambuf_iterator<char>(in), {});
        writeOutput(R"({"ok":true,"signature":")" +
                    kesto::base64Encode(reinterpret_cast<const std::uint8_t*>(signature.data()),
                                        signature.size()) +
                    R"("})");
    } else if (behaviour == "bare-ok") {
        writeOutput(R"({"ok":true})");
    } else if (behaviour == "bad-base64") {
        writeOutput(R"({"ok":true,"signature":"MIIB@@=="})");
    } else if (behaviour == "not-cms") {
        writeOutput(R"({"ok":true,"signature":"MAA="})");
    } else {
        return 2;
    }
    return 0;
}
