#pragma once

#include <string>
#include <string_view>

#include "core/date.hpp"

namespace kesto::cli {

// The account's phone with all but its last two digits hidden: "+7 (***) ***-**-67". Text
// that is not a phone number shows as asterisks only.
[[nodiscard]] std::string hiddenPhone(std::string_view login);

// "DD.MM.YYYY" in local time.
[[nodiscard]] std::string formatDay(Date date);

// "DD.MM.YYYY HH:MM:SS" in local time.
[[nodiscard]] std::string formatMoment(Date date);

// The first characters of a thumbprint, enough to tell certificates apart.
[[nodiscard]] std::string shortThumbprint(std::string_view thumbprint);

} // namespace kesto::cli
