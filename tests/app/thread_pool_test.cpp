// The pool behind the model's blocking calls: all work runs, within the limit, work that waits
// for later work gets a thread, and nothing of its threads outlives it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/thread_pool.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, RunsAllWorkWithinItsLimitAndGivesWaitingWorkAThread) {
    ThreadPool pool(2);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int running = 0;
    int most = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < 6; ++i) {
        pool.start([&] {
            {
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                most = std::max(most, ++running);
            }
            std::this_thread::sleep_for(20ms);
            {
                const std::lock_guard lock(mutex);
                --running;
            }
            ++done;
        });
    }
    pool.waitForDone();
    EXPECT_EQ(done, 6);
    EXPECT_LE(most, 2);
    EXPECT_LE(threads.size(), 2U);

    // An idle thread is there now; the second piece of work must still get a thread of its own,
    // or the first waits for it forever.
    std::latch second(1);
    pool.start([&] { second.wait(); });
    pool.start([&] { second.count_down(); });
    pool.waitForDone();
}

// Set on a pool thread; its destructor is the last thing that thread runs.
std::atomic<bool> threadEnded = false;
struct EndOfThread {
    ~EndOfThread() {
        std::this_thread::sleep_for(50ms);
        threadEnded = true;
    }
};
thread_local EndOfThread endOfThread;

TEST(ThreadPoolTest, ItsThreadsHaveEndedCompletelyOnceItIsGone) {
    {
        ThreadPool pool(1);
        pool.start([] { (void)&endOfThread; });
    }
    EXPECT_TRUE(threadEnded);
}

} // namespace
} // namespace kesto::test
