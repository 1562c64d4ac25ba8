#pragma once

#include <string>

#include "core/bytes.hpp"

namespace kesto::devservice {

// The service's own reading of a delivered signature.
struct SignatureCheck {
    bool verified = false;
    std::string detail; // why it was not verified; "verified" otherwise
};

// Checks a detached CMS signature against the document and the certificate registered for the
// device: the shape a signing device must deliver (one signer, that certificate embedded,
// exactly the contentType, messageDigest and signingCertificateV2 signed attributes, the GOST
// digest that belongs to the key, no content, no CRLs, no unsigned attributes), the
// signingCertificateV2 hash, and the signature itself through OpenSSL's CMS verification with
// the GOST engine. Never throws for bad input; the result says what failed.
[[nodiscard]] SignatureCheck checkSignature(const Bytes& document, const Bytes& signature,
                                            const Bytes& certificate);

} // namespace kesto::devservice
