#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kesto {

// Runs blocking work on up to `limit` threads, started when first needed. Unlike Qt's pool its
// threads are joined: once it is destroyed they have ended completely, thread-local clean-up
// included, so nothing of theirs is still running when the process exits.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t limit);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Finishes the queued work first.
    ~ThreadPool();

    // `work` must not throw. Throws if a thread is needed and cannot be started.
    void start(std::function<void()> work);
    void waitForDone();

private:
    void serve();

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool closing_ = false;
    std::vector<std::jthread> threads_;
};

} // namespace kesto
