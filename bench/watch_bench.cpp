// The watches of the computer's life (sleep, network, smart cards) while nothing changes:
// CPU time, context switches and wake-ups of the agent's wait, over the same idle span without
// them and with them, in one process. A watch that wakes the agent or itself when nothing
// changes shows here. The second figure set is taken with whatever the system offers: a
// system bus with a login manager and NetworkManager, the kernel's routes, a pcscd.
// Run as: build/default/bench/watch_bench [idle seconds per phase, 30]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "agent/agent_holds.hpp"
#include "agent/token_watch.hpp"
#include "app/network_watch.hpp"
#include "app/power_watch.hpp"

namespace {

using namespace kesto;

struct Usage {
    double cpuMs;
    long switches;
};

Usage usage() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(self.ru_utime) + ms(self.ru_stime), self.ru_nvcsw + self.ru_nivcsw};
}

// Turns the event loop for the span while a thread waits as the agent does between cycles;
// prints what the span cost.
void phase(const char* name, AgentHolds& holds, double seconds) {
    std::atomic<int> wakeUps = 0;
    std::jthread agent([&](std::stop_token stop) {
        while (holds.wait(std::chrono::hours(1), stop)) {
            ++wakeUps;
        }
    });
    const auto before = usage();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const auto after = usage();
    agent.request_stop();
    agent.join();
    const double hours = seconds / 3600.0;
    std::printf("%-16s CPU %.2f ms per hour, %.0f context switches per minute, %d wake-ups of "
                "the agent's wait\n",
                name, (after.cpuMs - before.cpuMs) / hours,
                (after.switches - before.switches) / (seconds / 60.0), wakeUps.load());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    AgentHolds holds;
    phase("without watches", holds, seconds);
    {
        const auto power = watchPower(holds);
        const auto network = watchNetwork(holds);
        const auto tokens = watchTokens(holds);
        // The check each watch asks for when it starts is not idle cost.
        (void)holds.takeTokenCheck();
        (void)holds.wait(std::chrono::milliseconds(0), std::stop_token{});
        phase("with watches", holds, seconds);
    }
    return 0;
}
