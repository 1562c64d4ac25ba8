#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/records.hpp"

namespace kesto::devservice {

struct SignedAttribute {
    std::string oid;
    std::string name;  // OpenSSL's name for the OID, the OID itself when it has none
    std::string value; // a readable form: a name, hex bytes or a time
};

// What a delivered signature shows about itself, for people looking at the service.
struct SignatureDetails {
    std::size_t size = 0;
    std::string signer;          // subject of the signer's certificate; empty when not found
    std::string keyAlgorithm;    // of the signer's certificate, else the signature algorithm
    std::string digestAlgorithm; // "name (OID)"
    std::vector<SignedAttribute> signedAttributes;

    [[nodiscard]] Json toJSON() const;
};

// Reads the first signer of a DER CMS SignedData. The signer's certificate is looked for among
// the embedded ones and then `registered`. Nothing when the bytes are no SignedData with a
// signer. Every text is valid UTF-8, whatever the signature holds.
[[nodiscard]] std::optional<SignatureDetails> describeSignature(const Bytes& signature,
                                                                const Bytes& registered);

// The text as valid UTF-8 (invalid sequences replaced), cut to `limit` characters.
[[nodiscard]] std::string readableText(const std::string& text, std::size_t limit);

} // namespace kesto::devservice
