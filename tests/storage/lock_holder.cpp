// A second process for the lock tests.
//   lock_holder hold ROOT   takes the lock, reports "locked" or the failure code, then keeps
//                           the lock until its standard input closes.
//   lock_holder wait        only waits for its standard input to close (a child that would
//                           keep an inherited lock descriptor alive).
#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

#include "core/failure.hpp"
#include "storage/app_lock.hpp"

namespace {

void waitForEndOfInput() {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        std::puts("waiting");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    if (argc != 3 || std::strcmp(argv[1], "hold") != 0) {
        return 2;
    }
    std::optional<kesto::AppLock> lock;
    try {
        lock.emplace(argv[2]);
    } catch (const kesto::SignerFailure& failure) {
        std::puts(failure.code().c_str());
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    waitForEndOfInput();
    return 0;
}
