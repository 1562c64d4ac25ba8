#pragma once

#include "core/bytes.hpp"
#include "worker/der_node.hpp"

// The one shape of detached CAdES-BES signature the system accepts. Failures are
// CADES_BES_PROFILE_INVALID, or ONLY_GOST_CERTIFICATES_SUPPORTED for a non-GOST key.
namespace kesto::BESProfile {

inline constexpr std::size_t maximumSignatureSize = 2'097'152;

// Throws CADES_BES_PROFILE_INVALID when the condition is false.
void require(bool condition);

// The OID element of an AlgorithmIdentifier whose parameters are absent or NULL.
[[nodiscard]] DERNode algorithm(const DERNode& identifier);

// The OID element of the certificate's subject public key algorithm.
[[nodiscard]] DERNode keyOID(const Bytes& certificate);

// The signingCertificateV2 value expected for the certificate: one ESSCertIDv2 with its SHA-256.
[[nodiscard]] Bytes certificateAttribute(const Bytes& certificate);

void verify(const Bytes& signature, const Bytes& certificate);

} // namespace kesto::BESProfile
