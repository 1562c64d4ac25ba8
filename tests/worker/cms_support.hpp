#pragma once

// Test helpers: GOST test identities made with the openssl command line, and a CMS SignedData
// taken apart into its fields and put back together, so that tests can build every variant of
// a real signature.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace kesto::testing {

[[nodiscard]] Bytes hex(std::string_view text);
[[nodiscard]] Bytes tlv(std::uint8_t tag, const Bytes& content);
[[nodiscard]] Bytes join(const std::vector<Bytes>& parts);
[[nodiscard]] Bytes attribute(std::string_view typeHex, const Bytes& value);

inline constexpr std::string_view dataTypeHex = "06092A864886F70D010701";
inline constexpr std::string_view contentTypeHex = "06092A864886F70D010903";
inline constexpr std::string_view messageDigestHex = "06092A864886F70D010904";
inline constexpr std::string_view signingTimeHex = "06092A864886F70D010905";
inline constexpr std::string_view signingCertificateV2Hex = "060B2A864886F70D010910022F";

struct SignerParts {
    Bytes version, sid, digestAlgorithm, signatureAlgorithm, signature; // complete encodings
    std::vector<Bytes> signedAttributes;
    std::optional<std::vector<Bytes>> unsignedAttributes;
};

struct CmsParts {
    Bytes version, digestAlgorithms, encapsulated; // complete encodings
    std::optional<std::vector<Bytes>> certificates;
    std::optional<std::vector<Bytes>> crls;
    std::vector<SignerParts> signers;
};

[[nodiscard]] CmsParts decompose(const Bytes& signature);
[[nodiscard]] Bytes assemble(const CmsParts& parts);

// Runs a command line through the shell; fails the test when it does not exit with 0.
void shell(const std::string& command);
[[nodiscard]] Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

struct Identity {
    std::filesystem::path key;         // PEM
    std::filesystem::path certificate; // PEM
    Bytes der;
};

// The soft CSP's fixture set (KESTO_SOFTCSP_FIXTURES, made by the softcsp CTest fixture).
[[nodiscard]] std::filesystem::path fixtures();

// A certificate of the fixture store with its key ("gost256", "gost512", "gost2001", "rsa"),
// its PEM form written to `directory`.
[[nodiscard]] Identity loadIdentity(const std::filesystem::path& directory,
                                    const std::string& name);

// A detached signature by `openssl cms` brought into the accepted shape: its signed attributes
// replaced by contentType, messageDigest and signingCertificateV2. The signature value no
// longer matches, which the shape check does not look at.
[[nodiscard]] Bytes profileShapedSignature(const std::filesystem::path& directory,
                                           const Identity& identity, const Bytes& document);

// A case's description as a test name: letters and digits, the rest turned into "_".
[[nodiscard]] std::string caseName(std::string description);

} // namespace kesto::testing
