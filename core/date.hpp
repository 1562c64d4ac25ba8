#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// A moment in time with sub-second precision, on the system clock's (Unix) epoch.
using Date = std::chrono::sys_time<std::chrono::duration<double>>;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of dates in the local JSON form.
inline constexpr double referenceDateOffset = 978307200.0;

[[nodiscard]] Date now() noexcept;
[[nodiscard]] Date dateFromUnix(double seconds) noexcept;
[[nodiscard]] double unixSeconds(Date date) noexcept;
[[nodiscard]] Date dateFromReference(double seconds) noexcept;
[[nodiscard]] double referenceSeconds(Date date) noexcept;

// RFC 3339 internet date-time with or without fractional seconds; a zone ("Z" or "+hh:mm")
// is required.
[[nodiscard]] std::optional<Date> parseInternetDate(std::string_view text);
// "YYYY-MM-DDThh:mm:ss.sssZ" (milliseconds only when the date has a fraction).
[[nodiscard]] std::string formatInternetDate(Date date);

// "DD.MM.YYYY" in local time.
[[nodiscard]] std::string formatDay(Date date);
// "DD.MM.YYYY HH:MM:SS" in local time.
[[nodiscard]] std::string formatMoment(Date date);

} // namespace kesto
