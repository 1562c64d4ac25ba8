// Work handed to the pool: its value or its failure comes back to the awaiting coroutine, which
// resumes on the context's thread.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <QCoroTask>
#include <QThread>
#include <gtest/gtest.h>

#include "app/off_thread.hpp"
#include "tests/support/event_loop.hpp"

namespace kesto::test {
namespace {

class OffThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    ~OffThreadTest() override { pool.waitForDone(); }

    ThreadPool pool{2};
    QObject context;
    std::thread::id workThread;
    QThread* resumedOn = nullptr;
};

// A value that only moves, too long for a short-string buffer.
QCoro::Task<std::unique_ptr<std::string>> fetch(ThreadPool& pool, QObject& context,
                                                std::thread::id& workThread, QThread*& resumedOn) {
    auto value = co_await offThread(pool, context, [&] {
        workThread = std::this_thread::get_id();
        return std::make_unique<std::string>(100, 'k');
    });
    resumedOn = QThread::currentThread();
    co_return value;
}

TEST_F(OffThreadTest, TheWorksValueComesBackOnTheContextsThread) {
    const auto value = QCoro::waitFor(fetch(pool, context, workThread, resumedOn));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::string(100, 'k'));
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_EQ(resumedOn, context.thread());
}

// The failure as the awaiting coroutine catches it, and whether it went on past the await.
struct Caught {
    std::string what;
    bool wentOn = false;
};

QCoro::Task<> failValue(ThreadPool& pool, QObject& context, Caught& caught) {
    try {
        (void)co_await offThread(pool, context, [&]() -> std::string {
            throw std::runtime_error("refused on the pool");
        });
        caught.wentOn = true;
    } catch (const std::runtime_error& error) {
        caught.what = error.what();
    }
}

QCoro::Task<> failVoid(ThreadPool& pool, QObject& context, Caught& caught) {
    try {
        co_await offThread(pool, context, [&] { throw std::runtime_error("refused on the pool"); });
        caught.wentOn = true;
    } catch (const std::runtime_error& error) {
        caught.what = error.what();
    }
}

TEST_F(OffThreadTest, TheWorksFailureIsRethrownWithAndWithoutAValue) {
    for (const auto run : {failValue, failVoid}) {
        Caught caught;
        QCoro::waitFor(run(pool, context, caught));
        EXPECT_EQ(caught.what, "refused on the pool");
        EXPECT_FALSE(caught.wentOn);
    }
}

} // namespace
} // namespace kesto::test
