#include "core/text.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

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

} // namespace kesto
