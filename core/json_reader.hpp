#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto {

// Deepest nesting of arrays and objects accepted in JSON from outside the process. Every record
// of the system nests a few levels; the bound keeps the recursive copy, comparison and dump of
// a value far from the end of the stack.
inline constexpr std::size_t maximumJSONDepth = 64;

// Parses one JSON text with the library's SAX parser: text values are moved out of the lexer
// instead of copied, nesting deeper than maximumJSONDepth ends the parse, and no buffer of the
// lexer is freed holding a secret of the text (a PIN, a credential). Malformed or too deep JSON
// gives a discarded value (is_discarded()).
[[nodiscard]] nlohmann::json readJSON(std::string_view text);

} // namespace kesto
