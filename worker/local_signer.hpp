#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/records.hpp"

namespace kesto {

// The signer the model and the agent hold; every CSP operation runs behind it.
class LocalSigner {
public:
    virtual ~LocalSigner() = default;

    // Certificates usable for signing. Throws SignerFailure, or Cancelled once stop is requested.
    [[nodiscard]] virtual std::vector<CertificateInfo> certificates(std::stop_token stop) = 0;

    // The detached CMS signature of the document as standard Base64. Throws SignerFailure, or
    // Cancelled once stop is requested.
    [[nodiscard]] virtual std::string sign(const Bytes& document,
                                           const CertificateInfo& certificate,
                                           const std::string& pin, std::stop_token stop) = 0;

    // Whether the certificate's private key can be reached now (its token is present), asked
    // without a PIN. A signer that cannot tell says true: signing then finds out.
    [[nodiscard]] virtual bool keyReachable(const CertificateInfo& /*certificate*/,
                                            std::stop_token /*stop*/) {
        return true;
    }
};

} // namespace kesto
