#include "core/phone.hpp"

#include <array>

namespace kesto {
namespace {

bool trunkPrefixed(std::string_view digits) {
    return digits.size() == 11 && (digits.front() == '7' || digits.front() == '8');
}

// Every digit after the country code, not cut to ten.
std::string nationalDigits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    const auto start = text.find_first_not_of(" \t");
    const auto trimmed = start == std::string_view::npos ? std::string_view{} : text.substr(start);
    if (trimmed.starts_with("+7")) {
        digits.erase(0, 1);
    } else if (trunkPrefixed(digits)) {
        digits.erase(0, 1);
    }
    return digits;
}

} // namespace

std::string phoneDigits(std::string_view text) {
    return nationalDigits(text).substr(0, 10);
}

std::string retypedPhoneDigits(std::string_view previous, std::string_view text) {
    auto digits = nationalDigits(text);
    if (previous.size() == 10 && trunkPrefixed(digits)) {
        digits.erase(0, 1);
    }
    return digits.substr(0, 10);
}

std::string maskedPhone(std::string_view digits) {
    static constexpr std::array<std::size_t, 10> slots{4, 5, 6, 9, 10, 11, 13, 14, 16, 17};
    std::string mask = "+7 (___) ___-__-__";
    // Characters are bytes here: the field only ever passes ASCII digits.
    const auto count = std::min(digits.size(), slots.size());
    for (std::size_t k = 0; k < count; ++k) {
        mask[slots[k]] = digits[k];
    }
    return mask;
}

} // namespace kesto
