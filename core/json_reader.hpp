#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto {

// Deepest nesting of arrays and objects accepted in JSON from outside the process. Every record
// of the system nests a few levels; the bound keeps the recursive copy, comparison and dump of
// a value far from the end of the stack.
inline constexpr std::size_t maximumJSONDepth = 64;

// Most values (members, items and scalars together) accepted in JSON from outside the process.
// Each costs up to about a hundred bytes once parsed, whatever its size in the text, so a reply
// of many tiny values would cost tens of times its size; the bound keeps a text at the reply
// limit within a few times its size. A real reply holds a few hundred values.
inline constexpr std::size_t maximumJSONValues = 100'000;

// Parses one JSON text with the library's SAX parser: text values are moved out of the lexer
// instead of copied, nesting deeper than maximumJSONDepth or more values than maximumJSONValues end
// the parse, and no buffer of the lexer is freed holding a secret of the text (a PIN, a
// credential). Malformed, too deep or too large JSON gives a discarded value (is_discarded()).
[[nodiscard]] nlohmann::json readJSON(std::string_view text);

} // namespace kesto
