#pragma once

#include <cstdint>

namespace kesto::bridge {

// Raised inside the bridge after the error state is set; caught at the exported boundary.
struct Failure {};

// Records the failure for the calling thread, then throws Failure.
[[noreturn]] void fail(const char* code, std::uint32_t native);

const char* errorCode() noexcept;
std::uint32_t nativeCode() noexcept;

} // namespace kesto::bridge
