#pragma once

#include <cstdint>

namespace kesto::bridge {

// Raised inside the bridge after the error state is set; caught at the exported boundary.
struct Failure {};

// Records the failure for the calling thread, then throws Failure.
[[noreturn]] void fail(const char* code, std::uint32_t native);

const char* errorCode() noexcept;
std::uint32_t nativeCode() noexcept;

// The exported boundary: 1 when the body returns, 0 on any exception. A Failure has already
// set the error state; any other exception leaves it as it was.
template <class Body> std::int32_t guarded(Body&& body) noexcept {
    try {
        body();
        return 1;
    } catch (...) {
        return 0;
    }
}

} // namespace kesto::bridge
