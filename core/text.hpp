#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text,
// never cutting inside a character. Invalid UTF-8 is cut at code-unit level as a last resort.
[[nodiscard]] std::string prefixCharacters(std::string_view utf8, std::size_t count);

// Well-formed UTF-8 in the strict sense a JSON writer asks for: no overlong form, no
// surrogate, nothing past U+10FFFF.
[[nodiscard]] bool validUtf8(std::string_view text);

} // namespace kesto
