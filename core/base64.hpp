#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace kesto {

// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
[[nodiscard]] std::string base64Encode(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string base64Encode(const Bytes& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

// Strict decoder: refuses any character outside the alphabet (whitespace included), a length
// that is not a multiple of four, misplaced or excess padding, and non-zero padding bits.
[[nodiscard]] std::optional<Bytes> base64Decode(std::string_view text);

} // namespace kesto
