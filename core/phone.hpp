#pragma once

#include <string>
#include <string_view>

namespace kesto {

// At most ten national digits of a typed Russian (+7) phone number.
[[nodiscard]] std::string phoneDigits(std::string_view text);

// The national digits once the text showing `previous` has become `text` by typing: an
// eleventh digit typed after a leading 8 or 7 shows that digit to be the trunk prefix, so the
// ten after it are kept.
[[nodiscard]] std::string retypedPhoneDigits(std::string_view previous, std::string_view text);

// The digits placed into "+7 (___) ___-__-__"; always 18 characters for ASCII input.
[[nodiscard]] std::string maskedPhone(std::string_view digits);

} // namespace kesto
