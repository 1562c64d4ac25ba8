#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace kesto {

// AES-256-GCM in the combined layout: 12-byte nonce, ciphertext as long as the plaintext,
// 16-byte tag; no additional authenticated data.
inline constexpr std::size_t sealNonceSize = 12;
inline constexpr std::size_t sealTagSize = 16;
inline constexpr std::size_t sealOverhead = sealNonceSize + sealTagSize;

// A sealed box did not open: too short, altered, or sealed under another key.
class AuthenticationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals under a 32-byte key with a fresh random nonce; throws "LOCAL_STORAGE_FAILED" when the
// combined form cannot be produced.
[[nodiscard]] Bytes seal(const Bytes& key, std::string_view plaintext);

// Opens a combined box; throws AuthenticationError.
[[nodiscard]] std::string open(const Bytes& key, const Bytes& sealed);

} // namespace kesto
