#pragma once

// The Qt event loop as the tests of the model and its pieces turn it.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

namespace kesto::test {

// The one application object of the test program, made by whichever suite needs it first.
inline void ensureCoreApplication() {
    static int argc = 1;
    static char name[] = "kesto_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
}

// Turns the event loop until the condition holds; a hang guard, not a timing check.
inline void spinUntil(const std::function<bool()>& condition,
                      const char* what = "the model reached the awaited state") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("never happened: ") + what);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Turns the event loop for a while, so that anything due would have happened.
inline void spinFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace kesto::test
