#include "app/input_rules.hpp"

#include <algorithm>
#include <cmath>

#include "core/failure.hpp"

namespace kesto {
namespace {

bool asciiDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::optional<std::string> phoneRefusal(std::string_view digits) {
    if (digits.size() == 10 && asciiDigits(digits)) {
        return std::nullopt;
    }
    return "Введите номер из десяти цифр после +7.";
}

std::optional<std::string> resendRefusal(Date now, Date retryAt) {
    if (now >= retryAt) {
        return std::nullopt;
    }
    const auto seconds = static_cast<long long>(std::ceil((retryAt - now).count()));
    return "Новый код можно запросить через " + std::to_string(seconds) + " с.";
}

std::optional<std::string> smsCodeRefusal(std::string_view code) {
    if (code.size() == 6 && asciiDigits(code)) {
        return std::nullopt;
    }
    return "Код из СМС — шесть цифр.";
}

std::optional<std::string> pinRefusal(std::string_view pin) {
    if (!pin.empty() && pin.size() <= 256 && pin.find('\0') == std::string_view::npos) {
        return std::nullopt;
    }
    return messageForCode("INVALID_PIN_FORMAT");
}

} // namespace kesto
