#include "worker/der_node.hpp"

#include "core/failure.hpp"

namespace kesto {
namespace {

constexpr std::size_t maximumChildren = 64;
constexpr std::size_t maximumLengthOctets = 3;

[[noreturn]] void malformed() {
    throw SignerFailure("CADES_BES_PROFILE_INVALID");
}

} // namespace

DERNode DERNode::read(const Bytes& bytes, std::size_t& offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) {
        malformed();
    }
    const std::uint8_t identifier = bytes[offset];
    if ((identifier & 0x1F) == 0x1F) {
        malformed();
    }
    std::size_t position = offset + 1;
    const std::uint8_t first = bytes[position++];
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count < 1 || count > maximumLengthOctets || bytes.size() - position < count ||
            bytes[position] == 0) {
            malformed();
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | bytes[position++];
        }
        if (length < 0x80) {
            malformed();
        }
    }
    if (bytes.size() - position < length) {
        malformed();
    }
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto contents = bytes.begin() + static_cast<std::ptrdiff_t>(position);
    const auto end = contents + static_cast<std::ptrdiff_t>(length);
    offset = position + length;
    return DERNode{identifier, Bytes(start, end), Bytes(contents, end)};
}

DERNode DERNode::parse(const Bytes& data) {
    std::size_t offset = 0;
    auto node = read(data, offset);
    if (offset != data.size()) {
        malformed();
    }
    return node;
}

std::vector<DERNode> DERNode::children(std::uint8_t expected) const {
    if (tag != expected) {
        malformed();
    }
    std::vector<DERNode> nodes;
    std::size_t offset = 0;
    while (offset < content.size()) {
        if (nodes.size() == maximumChildren) {
            malformed();
        }
        nodes.push_back(read(content, offset));
    }
    return nodes;
}

bool DERNode::isHex(std::string_view hex) const {
    return toHex(encoded, true) == hex;
}

} // namespace kesto
