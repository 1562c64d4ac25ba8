#include "core/platform_text.hpp"

namespace kesto {

std::string_view historyOutcomeText(HistoryOutcome outcome) noexcept {
    const auto& text = platformText().history;
    switch (outcome) {
    case HistoryOutcome::received:
        return text.receivedOutcome;
    case HistoryOutcome::signed_:
        return text.signedOutcome;
    case HistoryOutcome::interrupted:
        return text.interruptedOutcome;
    case HistoryOutcome::failed:
        return text.failedOutcome;
    case HistoryOutcome::refused:
        return text.refusedOutcome;
    case HistoryOutcome::unknown:
        break;
    }
    return {};
}

} // namespace kesto
