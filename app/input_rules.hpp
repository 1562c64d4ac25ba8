#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"

namespace kesto {

// What the user types before the model may send it. Each answers why not, in the words of the
// notice line, or nothing when the value may be sent.

// Ten ASCII digits of a national number, without the leading 7.
[[nodiscard]] std::optional<std::string> phoneRefusal(std::string_view digits);
// A new SMS may be asked for at `retryAt`, not before.
[[nodiscard]] std::optional<std::string> resendRefusal(Date now, Date retryAt);
// Six ASCII digits, as the SMS carries them and the service takes them.
[[nodiscard]] std::optional<std::string> smsCodeRefusal(std::string_view code);
// A PIN the signer accepts: 1 to 256 bytes, none of them zero.
[[nodiscard]] std::optional<std::string> pinRefusal(std::string_view pin);

} // namespace kesto
