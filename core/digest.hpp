#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "core/bytes.hpp"

namespace kesto {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size);
[[nodiscard]] std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t size);

// SHA-256 taken piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    [[nodiscard]] std::array<std::uint8_t, 32> final();

private:
    EVP_MD_CTX* context_;
};

// SHA-256 of the bytes as 64 lower-case hex digits.
[[nodiscard]] std::string digest(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string digest(const Bytes& bytes) {
    return digest(bytes.data(), bytes.size());
}

} // namespace kesto
