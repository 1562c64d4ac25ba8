// Input: two bytes of big-endian certificate length, the certificate, then the signature.
#include <cstddef>
#include <cstdint>

#include "core/failure.hpp"
#include "worker/bes_profile.hpp"
#include "worker/der_node.hpp"

namespace {

using kesto::Bytes;
using kesto::DERNode;

// Reads every constructed element down to a small depth, as the profile check would.
void walk(const DERNode& node, int depth) {
    if (depth == 0 || (node.tag & 0x20) == 0) {
        return;
    }
    try {
        for (const auto& child : node.children(node.tag)) {
            if (child.encoded.size() < 2 || child.content.size() > child.encoded.size()) {
                __builtin_trap();
            }
            walk(child, depth - 1);
        }
    } catch (const kesto::SignerFailure&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t certificateSize = (std::size_t{data[0]} << 8) | data[1];
    certificateSize = certificateSize > size - 2 ? size - 2 : certificateSize;
    const Bytes certificate(data + 2, data + 2 + certificateSize);
    const Bytes signature(data + 2 + certificateSize, data + size);
    for (const auto* part : {&certificate, &signature}) {
        try {
            const auto node = DERNode::parse(*part);
            if (node.encoded != *part) {
                __builtin_trap();
            }
            walk(node, 8);
        } catch (const kesto::SignerFailure&) {
        }
    }
    try {
        kesto::BESProfile::verify(signature, certificate);
    } catch (const kesto::SignerFailure& failure) {
        if (failure.code() != "CADES_BES_PROFILE_INVALID" &&
            failure.code() != "ONLY_GOST_CERTIFICATES_SUPPORTED") {
            __builtin_trap();
        }
    }
    return 0;
}
