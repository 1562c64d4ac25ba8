#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace kesto {

// One strictly read DER element. Every reading error is a CADES_BES_PROFILE_INVALID failure:
// the reader only ever looks at signatures and the certificates inside them.
struct DERNode {
    std::uint8_t tag = 0;
    Bytes encoded; // identifier, length octets and contents
    Bytes content;

    // The element starting at `offset`; moves `offset` past it.
    [[nodiscard]] static DERNode read(const Bytes& bytes, std::size_t& offset);

    // The one element spanning all of `data`.
    [[nodiscard]] static DERNode parse(const Bytes& data);

    // The elements inside `content`, when `tag` is the expected one (64 at most).
    [[nodiscard]] std::vector<DERNode> children(std::uint8_t expected) const;

    // True when `encoded` in upper-case hex equals `hex`.
    [[nodiscard]] bool isHex(std::string_view hex) const;

    bool operator==(const DERNode&) const = default;
};

} // namespace kesto
