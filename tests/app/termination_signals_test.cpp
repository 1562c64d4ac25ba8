// The bridge from termination signals to the event loop, with real signals raised in the test.
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "app/termination_signals.hpp"
#include "tests/support/event_loop.hpp"

namespace kesto::test {
namespace {

// Atomic because a signal handler changes it, where an ordinary int would not be allowed.
std::atomic<int> ownHandlerCalls{0};
extern "C" void ownHandler(int) {
    ++ownHandlerCalls;
}

void setAction(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

// Takes a signal number and returns a pointer to its handler. The null new action makes sigaction
// only report, changing nothing.
void (*currentHandler(int number))(int) {
    struct sigaction action {};
    sigaction(number, nullptr, &action);
    return action.sa_handler;
}

class TerminationSignalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    // Whatever a test changed, the process ends its tests with the default actions.
    void TearDown() override {
        // Needed even where a bridge restored what it found, since tests install their own handler
        // or SIG_IGN beforehand.
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            setAction(number, SIG_DFL);
        }
    }

    // The numbers received while the event loop turned for a while.
    static std::vector<int> receivedFrom(TerminationSignals& bridge, std::vector<int> raised) {
        std::vector<int> received;
        const auto connection = QObject::connect(&bridge, &TerminationSignals::received,
                                                 [&](int number) { received.push_back(number); });
        // raise() returns only after the handler has run, so a repeated number is a separate
        // delivery and does not merge with a pending one.
        for (const int number : raised) {
            std::raise(number);
        }
        spinFor(std::chrono::milliseconds(200));
        // The lambda refers to the local vector, while the bridge outlives this call.
        QObject::disconnect(connection);
        return received;
    }
};

TEST_F(TerminationSignalsTest, EachDeliveryArrivesOnceWithItsNumber) {
    TerminationSignals bridge;
    EXPECT_EQ(receivedFrom(bridge, {SIGINT, SIGTERM, SIGHUP, SIGTERM}),
              (std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGTERM}));
}

TEST_F(TerminationSignalsTest, TheHandlersFoundArePutBack) {
    ownHandlerCalls = 0;
    // Must come before the bridge is built, which remembers the handlers it finds at that point.
    setAction(SIGTERM, ownHandler);
    {
        TerminationSignals bridge;
        EXPECT_EQ(receivedFrom(bridge, {SIGTERM}), std::vector<int>{SIGTERM});
        // The bridge replaces the earlier handler while it lives and does not call it as well.
        EXPECT_EQ(ownHandlerCalls, 0);
    }
    EXPECT_EQ(currentHandler(SIGTERM), &ownHandler);
    EXPECT_EQ(currentHandler(SIGINT), SIG_DFL);
    std::raise(SIGTERM);
    EXPECT_EQ(ownHandlerCalls, 1);
}

// As under nohup: the process was meant to outlive its terminal.
TEST_F(TerminationSignalsTest, AHangUpIgnoredFromTheStartStaysIgnored) {
    setAction(SIGHUP, SIG_IGN);
    {
        TerminationSignals bridge;
        EXPECT_EQ(currentHandler(SIGHUP), SIG_IGN);
        // Both signals are raised, but only SIGINT arrives: the bridge left the ignored one alone.
        EXPECT_EQ(receivedFrom(bridge, {SIGHUP, SIGINT}), std::vector<int>{SIGINT});
    }
    EXPECT_EQ(currentHandler(SIGHUP), SIG_IGN);
}

TEST_F(TerminationSignalsTest, OneBridgeAtATimeAndAnotherAfterIt) {
    {
        const TerminationSignals first;
        // The second construction is refused while the first bridge exists. Building next below
        // shows that the destructor gives the place free again.
        EXPECT_THROW(TerminationSignals(), std::logic_error);
    }
    TerminationSignals next;
    EXPECT_EQ(receivedFrom(next, {SIGINT}), std::vector<int>{SIGINT});
}

} // namespace
} // namespace kesto::test
