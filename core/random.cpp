#include "core/random.hpp"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "core/base64.hpp"
#include "core/failure.hpp"

namespace kesto {

void randomBytes(std::uint8_t* data, std::size_t size) {
    if (size > INT_MAX || RAND_bytes(data, static_cast<int>(size)) != 1) {
        throw SignerFailure("RANDOM_FAILED");
    }
}

Bytes randomBytes(std::size_t size) {
    Bytes bytes(size);
    randomBytes(bytes.data(), bytes.size());
    return bytes;
}

std::string newCredential() {
    auto bytes = randomBytes(32);
    auto text = base64Encode(bytes);
    wipe(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    std::erase(text, '=');
    return text;
}

bool isCredential(std::string_view text) noexcept {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

} // namespace kesto
