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
#include <QThreadPool>

namespace kesto {

// Awaiting it runs `work` on the pool and resumes the coroutine on `context`'s thread with the
// result or the failure. The owner of the pool waits for it before `context` goes away, so the
// resumption is never posted to a dead object.
template <class Result> class OffThread {
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr failure;
    };

public:
    OffThread(QThreadPool& pool, QObject& context, std::function<Result()> work)
        : pool_(pool), context_(context), work_(std::move(work)),
          state_(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        pool_.start([state = state_, work = std::move(work_), context = &context_, waiting] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    state->value.emplace();
                } else {
                    state->value.emplace(work());
                }
            } catch (...) {
                state->failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                context, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
    }

    Result await_resume() {
        if (state_->failure) {
            std::rethrow_exception(state_->failure);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*state_->value);
        }
    }

private:
    QThreadPool& pool_;
    QObject& context_;
    std::function<Result()> work_;
    std::shared_ptr<State> state_;
};

template <class Work> auto offThread(QThreadPool& pool, QObject& context, Work work) {
    using Result = std::invoke_result_t<Work>;
    return OffThread<Result>(pool, context, std::function<Result()>(std::move(work)));
}

} // namespace kesto
