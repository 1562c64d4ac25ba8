#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text,
// never cutting inside a character. Invalid UTF-8 is cut at code-unit level as a last resort.
[[nodiscard]] std::string prefixCharacters(std::string_view utf8, std::size_t count);

} // namespace kesto
