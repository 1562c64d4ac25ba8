/*
 * Encrypts and authenticates data with AES-256-GCM through OpenSSL's EVP interface. seal builds
 * one buffer of nonce, ciphertext and tag, and open finds the parts again by the same offsets, so
 * the two must change together. The nonce travels in the clear; the key comes from the caller on
 * both sides.
 */
#include "storage/sealed_box.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>

#include "core/failure.hpp"
#include "core/random.hpp"

namespace kesto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
    return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

Bytes seal(const Bytes& key, std::string_view plaintext) {
    const auto refuse = [] { return SignerFailure("LOCAL_STORAGE_FAILED"); };
    // EVP takes lengths as int. Subtracting the overhead from the limit keeps the whole box within
    // INT_MAX, the largest that open accepts.
    if (key.size() != 32 || plaintext.size() > INT_MAX - sealOverhead) {
        throw refuse();
    }
    Bytes sealed(sealOverhead + plaintext.size());
    // Reusing a nonce under one key breaks GCM, so each call draws a new one and nothing is sealed
    // when that fails.
    try {
        randomBytes(sealed.data(), sealNonceSize);
    } catch (const SignerFailure&) {
        throw refuse();
    }
    auto context = newContext();
    auto* ciphertext = sealed.data() + sealNonceSize;
    int written = 0;
    int finalWritten = 0;
    // The cipher comes first, then the nonce length, then key and nonce; the tag exists only after
    // the final step.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, sealNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), ciphertext, &written, bytesOf(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) != 1 ||
        static_cast<std::size_t>(written + finalWritten) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, sealTagSize,
                            ciphertext + plaintext.size()) != 1) {
        throw refuse();
    }
    return sealed;
}

std::string open(const Bytes& key, const Bytes& sealed) {
    // A box shorter than the overhead would make the subtraction below wrap around; one of exactly
    // that size holds an empty plaintext.
    if (key.size() != 32 || sealed.size() < sealOverhead || sealed.size() > INT_MAX) {
        throw AuthenticationError("sealed box cannot be opened");
    }
    const auto size = sealed.size() - sealOverhead;
    const auto* ciphertext = sealed.data() + sealNonceSize;
    // The tag control takes a mutable pointer although it only reads the tag.
    Bytes tag(ciphertext + size, ciphertext + size + sealTagSize);
    std::string plaintext(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    auto context = newContext();
    int written = 0;
    int finalWritten = 0;
    // The update writes plaintext before anything is verified; only the final step compares the
    // tag, which must be set by then.
    const bool opened =
        context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, sealNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), out, &written, ciphertext, static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, sealTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) == 1;
    if (!opened) {
        // These bytes failed verification, so they are erased and never reach the caller.
        wipe(plaintext);
        throw AuthenticationError("sealed box failed authentication");
    }
    return plaintext;
}

} // namespace kesto
