#pragma once

#include <array>
#include <cstdint>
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

// Writes the Base64 text of `size` bytes to `out`, which has room for (size + 2) / 3 * 4
// characters; returns the number written.
std::size_t base64EncodeInto(const std::uint8_t* data, std::size_t size, char* out) noexcept;

namespace detail {
inline constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::array<std::int8_t, 256> makeBase64Values() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
inline constexpr auto base64Values = makeBase64Values();
} // namespace detail

// The value of one alphabet character, or -1 for any other character ("=" included).
[[nodiscard]] inline int base64Value(char c) noexcept {
    return detail::base64Values[static_cast<unsigned char>(c)];
}

// Strict decoder: refuses any character outside the alphabet (whitespace included), a length
// that is not a multiple of four, misplaced or excess padding, and non-zero padding bits.
[[nodiscard]] std::optional<Bytes> base64Decode(std::string_view text);

} // namespace kesto
