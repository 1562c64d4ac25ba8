#pragma once

#include <string>
#include <string_view>

namespace kesto {

// At most ten national digits of a typed Russian (+7) phone number.
[[nodiscard]] std::string phoneDigits(std::string_view text);

// The digits placed into "+7 (___) ___-__-__"; always 18 characters for ASCII input.
[[nodiscard]] std::string maskedPhone(std::string_view digits);

} // namespace kesto
