#pragma once

#include <string_view>

namespace kesto {

// What became of a job in the signing history, in the order a job's lines move through: a later
// line never moves an entry back. `unknown` is an outcome written by a newer version; its entry
// keeps the word as written and shows it.
enum class HistoryOutcome { received, signed_, interrupted, failed, refused, unknown };

// The word a history line carries for the outcome; empty for `unknown`.
[[nodiscard]] std::string_view outcomeWord(HistoryOutcome outcome) noexcept;
// The outcome a word names; `unknown` for any other word.
[[nodiscard]] HistoryOutcome outcomeFromWord(std::string_view word) noexcept;

} // namespace kesto
