#include "cli/display.hpp"

#include <optional>
#include <utility>

#include "core/phone.hpp"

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

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// The code point of one well-formed UTF-8 sequence at the start of `text` and its length;
// nothing for a byte that starts none (overlong forms and surrogates included).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        return std::pair{static_cast<char32_t>(lead), std::size_t{1}};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{point, length};
}

// C0, DEL and C1 controls, and the marks that reorder or hide text (bidirectional overrides
// and isolates, line and paragraph separators).
bool hidden(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) ||
           (point >= 0x200E && point <= 0x200F) || (point >= 0x2028 && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string displayable(std::string_view text, bool keepLineBreaks) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const auto sequence = decode(text);
        if (!sequence) {
            shown += replacement;
            text.remove_prefix(1);
            continue;
        }
        const auto [point, length] = *sequence;
        if (point == '\t') {
            shown += ' ';
        } else if (point == '\n' && keepLineBreaks) {
            shown += '\n';
        } else if (hidden(point)) {
            shown += replacement;
        } else {
            shown.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return shown;
}

std::string jsonOutput(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace kesto::cli
