#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text,
// never cutting inside a character. Invalid UTF-8 is cut at code-unit level as a last resort.
[[nodiscard]] std::string prefixCharacters(std::string_view utf8, std::size_t count);

// A byte count as people read it: "512 Б", "1,5 КБ", "2,0 МБ".
[[nodiscard]] std::string byteSizeText(std::uint64_t size);

// Well-formed UTF-8 in the strict sense a JSON writer asks for: no overlong form, no
// surrogate, nothing past U+10FFFF.
[[nodiscard]] bool validUtf8(std::string_view text);

// Text from outside (a file, the service, a certificate) as it may reach a cell or a terminal
// line: C0 and C1 controls, DEL, the marks that reorder or hide text (bidirectional marks,
// embeddings, overrides and isolates, line and paragraph separators) and bytes that are not
// UTF-8 show as U+FFFD, so nothing moves the cursor, reorders what follows or hides a part.
// Line breaks stay when `keepLineBreaks`; tabs become spaces.
[[nodiscard]] std::string visibleText(std::string_view text, bool keepLineBreaks = false);

} // namespace kesto
