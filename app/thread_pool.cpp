#include "app/thread_pool.hpp"

#include <utility>

namespace kesto {

ThreadPool::ThreadPool(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

ThreadPool::~ThreadPool() {
    // A closing thread still takes what is queued: it ends only on an empty queue.
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    threads_.clear();
}

void ThreadPool::start(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // Each idle thread takes one piece of work; a new thread only for what they cannot take.
    if (queue_.size() > idle_ && threads_.size() < limit_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
            // Left queued, it could wait for a thread that never comes.
            queue_.pop_back();
            throw;
        }
    } else {
        queued_.notify_one();
    }
}

void ThreadPool::waitForDone() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void ThreadPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            return;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) {
            finished_.notify_all();
        }
    }
}

} // namespace kesto
