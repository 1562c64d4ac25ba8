#include "core/platform_text.hpp"

namespace kesto {

std::string_view historyOutcomeText(std::string_view outcome) noexcept {
    const auto& text = platformText().history;
    if (outcome == "signed") {
        return text.signedOutcome;
    }
    if (outcome == "failed") {
        return text.failedOutcome;
    }
    if (outcome == "interrupted") {
        return text.interruptedOutcome;
    }
    if (outcome == "refused") {
        return text.refusedOutcome;
    }
    if (outcome == "received") {
        return text.receivedOutcome;
    }
    return outcome;
}

} // namespace kesto
