#pragma once

#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/records.hpp"

namespace kesto::cli {

// The account's phone with all but its last two digits hidden: "+7 (***) ***-**-67". Text
// that is not a phone number shows as asterisks only.
[[nodiscard]] std::string hiddenPhone(std::string_view login);

// The first characters of a thumbprint, enough to tell certificates apart.
[[nodiscard]] std::string shortThumbprint(std::string_view thumbprint);

// Text as it may reach a terminal, whoever wrote it (the service, a certificate, a setting):
// control characters, the invisible ones that reorder a line and bytes that are not UTF-8 show
// as U+FFFD, so no escape sequence moves the cursor, clears the screen or retitles the window.
// Line breaks stay when `keepLineBreaks`, tabs become spaces.
[[nodiscard]] std::string displayable(std::string_view text, bool keepLineBreaks = false);

// JSON for standard output, indented; text that is not UTF-8 shows as U+FFFD instead of failing.
[[nodiscard]] std::string jsonOutput(const Json& value);

} // namespace kesto::cli
