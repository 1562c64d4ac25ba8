#include "core/text.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kesto {

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        return std::string(utf8.substr(0, count));
    }
    breaks->setText(text);
    std::int32_t end = breaks->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const auto next = breaks->next();
        if (next == icu::BreakIterator::DONE) {
            return std::string(utf8);
        }
        end = next;
    }
    std::string result;
    text.tempSubString(0, end).toUTF8String(result);
    return result;
}

std::string byteSizeText(std::uint64_t size) {
    char buffer[32];
    if (size < 1024) {
        std::snprintf(buffer, sizeof buffer, "%llu Б", static_cast<unsigned long long>(size));
    } else if (size < 1024 * 1024) {
        std::snprintf(buffer, sizeof buffer, "%.1f КБ", static_cast<double>(size) / 1024);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f МБ", static_cast<double>(size) / 1048576);
    }
    // A Russian decimal comma, whatever the C locale writes.
    std::string text(buffer);
    if (const auto point = text.find_first_of(".,"); point != std::string::npos) {
        text[point] = ',';
    }
    return text;
}

bool validUtf8(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false; // beyond what ICU's offsets reach
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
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

bool hidden(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C ||
           (point >= 0x200E && point <= 0x200F) || (point >= 0x2028 && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string visibleText(std::string_view text, bool keepLineBreaks) {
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

} // namespace kesto
