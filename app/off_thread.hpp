#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <QMetaObject>
#include <QObject>

#include "app/thread_pool.hpp"

namespace kesto {

// Awaiting it runs `work` on the pool and resumes the coroutine on `context`'s thread with the
// work's value, or with its failure rethrown. The owner of the pool waits for it before `context`
// goes away, so a resumption is never posted to a dead object.
//
// GCC 12 destroys some temporaries of a coroutine twice: the operand of a co_await, owning
// arguments and captures in its expression, braced initialiser lists. So the awaitable owns
// nothing and is trivially destructible (the job is released once, when the coroutine resumes),
// the work captures by reference only, and awaited coroutines take their arguments by
// reference. This is the one place that says so.
template <class Result> class OffThread {
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>>;
    struct Job {
        std::function<Result()> work;
        Value value;
        std::exception_ptr failure;
    };

public:
    OffThread(ThreadPool& pool, QObject& context, std::function<Result()> work)
        : pool_(&pool), context_(&context), job_(new Job{std::move(work), {}, nullptr}) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) const {
        pool_->start([job = job_, context = context_, waiting] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    job->work();
                } else {
                    job->value.emplace(job->work());
                }
            } catch (...) {
                job->failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                context, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
    }

    Result await_resume() const {
        const std::unique_ptr<Job> job(job_);
        if (job->failure) {
            std::rethrow_exception(job->failure);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*job->value);
        }
    }

private:
    ThreadPool* pool_;
    QObject* context_;
    Job* job_;
};

template <class Work> auto offThread(ThreadPool& pool, QObject& context, Work&& work) {
    static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<Work>>,
                  "capture by reference");
    using Result = std::invoke_result_t<Work&>;
    static_assert(!std::is_reference_v<Result>, "return a value");
    static_assert(std::is_trivially_destructible_v<OffThread<Result>>);
    return OffThread<Result>(pool, context, std::function<Result()>(std::forward<Work>(work)));
}

} // namespace kesto
