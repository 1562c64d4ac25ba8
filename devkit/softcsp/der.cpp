/*
 * Builds DER values from the inside out: each helper returns a complete encoding that can be
 * passed as content to the next, and element writes the tag and length for all of them except oid,
 * which OpenSSL encodes whole.
 */
#include "devkit/softcsp/der.hpp"

#include <algorithm>

#include <openssl/objects.h>

namespace softcsp::der {

Bytes element(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        Bytes digits;
        // Strips the length byte by byte, most significant first: 300 is 0x012C, giving 82 01 2C
        // after the tag.
        for (std::size_t rest = length; rest != 0; rest >>= 8) {
            digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const auto& part : parts) {
        content.insert(content.end(), part.begin(), part.end());
    }
    return element(0x30, content);
}

Bytes set(std::vector<Bytes> members, std::uint8_t tag) {
    std::sort(members.begin(), members.end());
    Bytes content;
    for (const auto& member : members) {
        content.insert(content.end(), member.begin(), member.end());
    }
    return element(tag, content);
}

Bytes oid(const std::string& dotted) {
    // The 1 admits only dotted numbers, so an algorithm name is refused.
    ASN1_OBJECT* object = OBJ_txt2obj(dotted.c_str(), 1);
    if (object == nullptr) {
        throw Error{badAlgorithm};
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_ASN1_OBJECT(object, &encoded);
    ASN1_OBJECT_free(object);
    if (length <= 0) {
        throw Error{badAlgorithm};
    }
    Bytes out(encoded, encoded + length);
    OPENSSL_free(encoded);
    return out;
}

Bytes octets(const std::uint8_t* data, std::size_t size) {
    return element(0x04, Bytes(data, data + size));
}

Bytes integer(long value) {
    Bytes content;
    // Runs at least once, so 0 still gets one content byte.
    do {
        content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    // A leading 1 bit would read as negative: 128 becomes 00 80.
    if (content.front() & 0x80) {
        content.insert(content.begin(), 0);
    }
    return element(0x02, content);
}

} // namespace softcsp::der
