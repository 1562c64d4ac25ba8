#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/records.hpp"
#include "storage/signing_history.hpp"

namespace kesto::cli {

// "YYYY-MM-DD" or "DD.MM.YYYY" as the start of that day in local time, or an RFC 3339
// date-time; nothing for anything else.
[[nodiscard]] std::optional<Date> parseSince(std::string_view text);

// One line of `history`: local time, outcome, document kind, size and the digest's start.
[[nodiscard]] std::string historyLine(const HistoryEntry& entry);

// The entry for scripts: every member named, null when unknown.
[[nodiscard]] Json historyJSON(const HistoryEntry& entry);

} // namespace kesto::cli
