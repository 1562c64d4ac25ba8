#include "cli/display.hpp"

#include "core/phone.hpp"
#include "core/text.hpp"

namespace kesto::cli {
std::string hiddenPhone(std::string_view login) {
    const auto digits = phoneDigits(login);
    if (digits.size() != 10) {
        return "***";
    }
    std::string masked = "+7 (***) ***-**-";
    masked += digits.substr(8);
    return masked;
}

std::string shortThumbprint(std::string_view thumbprint) {
    return std::string(thumbprint.substr(0, 8)) + (thumbprint.size() > 8 ? "…" : "");
}

std::string displayable(std::string_view text, bool keepLineBreaks) {
    return visibleText(text, keepLineBreaks);
}

std::string jsonOutput(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace kesto::cli
