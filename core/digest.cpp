#include "core/digest.hpp"

#include <new>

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

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    EVP_DigestUpdate(context_, data, size);
}

std::array<std::uint8_t, 32> Sha256::final() {
    std::array<std::uint8_t, 32> hash{};
    EVP_DigestFinal_ex(context_, hash.data(), nullptr);
    return hash;
}

std::string digest(const std::uint8_t* data, std::size_t size) {
    const auto hash = sha256(data, size);
    return toHex(hash.data(), hash.size(), false);
}

} // namespace kesto
