#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace kesto {

// Fills the buffer from the cryptographic random source; throws "RANDOM_FAILED".
void randomBytes(std::uint8_t* data, std::size_t size);
[[nodiscard]] Bytes randomBytes(std::size_t size);

// A fresh 43-character URL-safe credential (32 random bytes); throws "RANDOM_FAILED".
[[nodiscard]] std::string newCredential();

// True when the text is exactly 43 characters of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool isCredential(std::string_view text) noexcept;

} // namespace kesto
