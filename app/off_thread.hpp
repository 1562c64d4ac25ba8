#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

namespace kesto {

// Awaiting it runs `work` on the pool and resumes the coroutine on `context`'s thread, with the
// work's failure rethrown; results come back through the work's captures. The owner of the pool
// waits for it before `context` goes away, so a resumption is never posted to a dead object.
//
// The awaitable itself owns nothing and is trivially destructible: GCC 12 destroys the
// temporary operand of a co_await twice. The job is released once, when the coroutine resumes.
class OffThread {
    struct Job {
        std::function<void()> work;
        std::exception_ptr failure;
    };

public:
    OffThread(QThreadPool& pool, QObject& context, std::function<void()> work)
        : pool_(&pool), context_(&context), job_(new Job{std::move(work), nullptr}) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) const {
        pool_->start([job = job_, context = context_, waiting] {
            try {
                job->work();
            } catch (...) {
                job->failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                context, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
    }

    void await_resume() const {
        const auto failure = job_->failure;
        delete job_;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    QThreadPool* pool_;
    QObject* context_;
    Job* job_;
};

// The work should capture by reference only (the awaiting frame outlives it): a lambda
// temporary with owning captures would be destroyed twice as well.
template <class Work> OffThread offThread(QThreadPool& pool, QObject& context, Work&& work) {
    static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<Work>>,
                  "capture by reference");
    return OffThread(pool, context, std::function<void()>(std::forward<Work>(work)));
}

} // namespace kesto
