#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kesto {

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> hash{};
    // Through EVP, which uses the CPU's SHA instructions where it has them.
    EVP_Digest(data, size, hash.data(), nullptr, EVP_sha256(), nullptr);
    return hash;
}

std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 20> hash{};
    SHA1(data, size, hash.data());
    return hash;
}

std::string digest(const std::uint8_t* data, std::size_t size) {
    const auto hash = sha256(data, size);
    return toHex(hash.data(), hash.size(), false);
}

} // namespace kesto
