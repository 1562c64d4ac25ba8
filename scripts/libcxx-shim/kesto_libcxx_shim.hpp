// Force-included by scripts/check-libcxx.py only: Debian's libc++ (14) lacks parts of C++20
// that Apple's has from Xcode 26 on: std::jthread, std::stop_token and std::array's operator<=>.
// Declarations enough for a syntax check, with the standard's signatures, so that every other
// use of the library is checked as it is. Never linked, never part of a build.
#pragma once
#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 17000
#include <array>
#include <compare>
#include <cstddef>

namespace std {

template <class T, size_t N>
constexpr auto operator<=>(const array<T, N>& left, const array<T, N>& right)
    -> decltype(left[0] <=> right[0]) {
    for (size_t i = 0; i < N; ++i) {
        if (const auto order = left[i] <=> right[i]; order != 0) {
            return order;
        }
    }
    return decltype(left[0] <=> right[0])::equivalent;
}

} // namespace std
#endif

#if !defined(__cpp_lib_jthread)
#include <chrono>
#include <condition_variable>
#include <thread>
#include <type_traits>
#include <utility>

namespace std {

struct nostopstate_t {
    explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_token {
public:
    stop_token() noexcept;
    [[nodiscard]] bool stop_requested() const noexcept;
    [[nodiscard]] bool stop_possible() const noexcept;
    void swap(stop_token&) noexcept;
    friend bool operator==(const stop_token&, const stop_token&) noexcept;

private:
    void* state_;
};

class stop_source {
public:
    stop_source();
    explicit stop_source(nostopstate_t) noexcept;
    [[nodiscard]] stop_token get_token() const noexcept;
    [[nodiscard]] bool stop_possible() const noexcept;
    [[nodiscard]] bool stop_requested() const noexcept;
    bool request_stop() noexcept;
    void swap(stop_source&) noexcept;
    friend bool operator==(const stop_source&, const stop_source&) noexcept;

private:
    void* state_;
};

template <class Callback> class stop_callback {
    static_assert(is_invocable_v<Callback>, "a stop callback is called without arguments");

public:
    using callback_type = Callback;
    template <class C>
    requires constructible_from<Callback, C>
    explicit stop_callback(const stop_token&, C&& callback)
        : callback_(std::forward<C>(callback)) {}
    template <class C>
    requires constructible_from<Callback, C>
    explicit stop_callback(stop_token&&, C&& callback) : callback_(std::forward<C>(callback)) {}
    ~stop_callback() {}
    stop_callback(const stop_callback&) = delete;
    stop_callback& operator=(const stop_callback&) = delete;

private:
    Callback callback_;
};
template <class Callback> stop_callback(stop_token, Callback) -> stop_callback<Callback>;

class jthread {
public:
    using id = thread::id;
    jthread() noexcept;
    template <class F, class... Args>
    requires(!is_same_v<remove_cvref_t<F>, jthread>) explicit jthread(F&&, Args&&...) {
        static_assert(is_invocable_v<decay_t<F>, stop_token, decay_t<Args>...> ||
                          is_invocable_v<decay_t<F>, decay_t<Args>...>,
                      "jthread's function is not callable with these arguments");
    }
    ~jthread();
    jthread(const jthread&) = delete;
    jthread(jthread&&) noexcept;
    jthread& operator=(const jthread&) = delete;
    jthread& operator=(jthread&&) noexcept;
    void swap(jthread&) noexcept;
    [[nodiscard]] bool joinable() const noexcept;
    void join();
    void detach();
    [[nodiscard]] id get_id() const noexcept;
    [[nodiscard]] stop_source get_stop_source() noexcept;
    [[nodiscard]] stop_token get_stop_token() const noexcept;
    bool request_stop() noexcept;
    [[nodiscard]] static unsigned hardware_concurrency() noexcept;
};

// condition_variable_any with the stop-aware waits, standing in under its own name.
class kesto_condition_variable_any : public condition_variable_any {
public:
    using condition_variable_any::wait;
    using condition_variable_any::wait_for;
    using condition_variable_any::wait_until;

    template <class Lock, class Predicate> bool wait(Lock& lock, stop_token, Predicate pred) {
        lock.unlock();
        lock.lock();
        return pred();
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, stop_token token, const chrono::time_point<Clock, Duration>&,
                    Predicate pred) {
        return wait(lock, token, std::move(pred));
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, stop_token token, const chrono::duration<Rep, Period>&,
                  Predicate pred) {
        return wait(lock, token, std::move(pred));
    }
};

} // namespace std

#define condition_variable_any kesto_condition_variable_any
#endif
