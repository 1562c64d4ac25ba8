#include "core/history_outcome.hpp"

#include <array>
#include <utility>

namespace kesto {
namespace {

constexpr std::array<std::pair<HistoryOutcome, std::string_view>, 5> words{{
    {HistoryOutcome::received, "received"},
    {HistoryOutcome::signed_, "signed"},
    {HistoryOutcome::interrupted, "interrupted"},
    {HistoryOutcome::failed, "failed"},
    {HistoryOutcome::refused, "refused"},
}};

} // namespace

std::string_view outcomeWord(HistoryOutcome outcome) noexcept {
    for (const auto& [value, word] : words) {
        if (value == outcome) {
            return word;
        }
    }
    return {};
}

HistoryOutcome outcomeFromWord(std::string_view word) noexcept {
    for (const auto& [value, known] : words) {
        if (known == word) {
            return value;
        }
    }
    return HistoryOutcome::unknown;
}

} // namespace kesto
