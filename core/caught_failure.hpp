#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kesto {

// What a failure kept for later is, for code that looks at it outside its handler (a coroutine
// cannot await inside one, and a failure often travels as an `exception_ptr`). Nothing held
// answers as any other failure does.

// The code of a SignerFailure; nullopt for any other failure.
[[nodiscard]] std::optional<std::string> failureCode(const std::exception_ptr& error);

// The status of an APIError; nullopt for any other failure.
[[nodiscard]] std::optional<int> apiStatus(const std::exception_ptr& error);

[[nodiscard]] bool isCancellation(const std::exception_ptr& error);

} // namespace kesto
