#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace kesto {

// The worker's one reply on standard output.
struct CryptoReply {
    bool ok = false;
    std::optional<std::vector<CertificateInfo>> certificates;
    std::optional<std::string> signature; // standard Base64
    std::optional<std::string> code;
    std::optional<std::string> native; // "0x%08X"
    // Successful "inspect": one object per GOST certificate with a key (thumbprint, subject,
    // validFrom, validTo, and problem with native when it could not sign now).
    std::optional<Json> inspection;

    bool operator==(const CryptoReply&) const = default;
};

// Compact local-form JSON, absent fields left out. Throws when the reply cannot be encoded
// (for example a subject that is not valid UTF-8).
[[nodiscard]] std::string encodeReply(const CryptoReply& reply);

// Requires "ok"; the other keys are optional and unknown keys are ignored.
// Throws DecodingError.
[[nodiscard]] CryptoReply decodeReply(std::string_view bytes);

} // namespace kesto
