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

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
};

Sha256::Sha256() : context_(new Context) {
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    EVP_DigestUpdate(context_->md, data, size);
}

std::array<std::uint8_t, 32> Sha256::final() {
    std::array<std::uint8_t, 32> hash{};
    EVP_DigestFinal_ex(context_->md, hash.data(), nullptr);
    return hash;
}

std::string digest(const std::uint8_t* data, std::size_t size) {
    const auto hash = sha256(data, size);
    return toHex(hash.data(), hash.size(), false);
}

} // namespace kesto
