/*
 * Checks that a signature has exactly the accepted structure for a given certificate. verify()
 * takes the key algorithm from the certificate, picks the matching digest and lengths, then walks
 * the parsed DER tree from the outer wrapper down to the signer, its attributes and the embedded
 * certificate. Each step goes through require(), whose exception ends the check at the first
 * mismatch, so the code after it may index the elements just counted.
 */
#include "worker/bes_profile.hpp"

#include <array>
#include <string_view>

#include "core/digest.hpp"
#include "core/failure.hpp"

namespace kesto::BESProfile {
namespace {

// These are whole DER elements in hex, tag and length included: 06 09 stands before nine content
// bytes.
constexpr std::string_view signedDataType = "06092A864886F70D010702";
constexpr std::string_view dataType = "06092A864886F70D010701";
constexpr std::string_view contentTypeAttribute = "06092A864886F70D010903";
constexpr std::string_view messageDigestAttribute = "06092A864886F70D010904";
constexpr std::string_view signingCertificateV2Attribute = "060B2A864886F70D010910022F";
constexpr std::string_view version1 = "020101";
constexpr std::string_view nullParameters = "0500";

// Ties a public key algorithm to the digest that must go with it, and to that digest's length in
// bytes.
struct KeyProfile {
    std::string_view key;
    std::string_view digest;
    std::size_t digestLength;
};

constexpr std::array<KeyProfile, 3> keyProfiles{{
    {"06082A85030701010101", "06082A85030701010202", 32}, // 2012, 256-bit
    {"06082A85030701010102", "06082A85030701010203", 64}, // 2012, 512-bit
    {"06062A8503020213", "06062A8503020209", 32},         // 2001 with the 94 hash
}};

constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t set = 0x31;
constexpr std::uint8_t contextZero = 0xA0;
constexpr std::uint8_t objectIdentifier = 0x06;
constexpr std::uint8_t octetString = 0x04;

// The reference points into the static table, so it stays valid after `key` is gone.
const KeyProfile& profileFor(const DERNode& key) {
    for (const auto& profile : keyProfiles) {
        if (key.isHex(profile.key)) {
            return profile;
        }
    }
    throw SignerFailure("ONLY_GOST_CERTIFICATES_SUPPORTED");
}

// Exactly one of each of the three signed attributes, nothing else.
void checkSignedAttributes(const DERNode& attributes, const KeyProfile& profile,
                           const Bytes& certificate) {
    const auto list = attributes.children(contextZero);
    // Three entries, no repeats and no unknown type together mean that each attribute is present
    // once, in whatever order.
    require(list.size() == 3);
    bool contentType = false;
    bool messageDigest = false;
    bool signingCertificate = false;
    for (const auto& attribute : list) {
        const auto parts = attribute.children(sequence);
        require(parts.size() == 2);
        const auto values = parts[1].children(set);
        require(values.size() == 1);
        const auto& type = parts[0];
        const auto& value = values[0];
        if (type.isHex(contentTypeAttribute)) {
            require(!contentType && value.isHex(dataType));
            contentType = true;
        } else if (type.isHex(messageDigestAttribute)) {
            // Only the type and length of the digest are checked, as no document is available here
            // to hash.
            require(!messageDigest && value.tag == octetString &&
                    value.content.size() == profile.digestLength);
            messageDigest = true;
        } else if (type.isHex(signingCertificateV2Attribute)) {
            // The whole encoding is compared, so an otherwise valid value with extra optional
            // fields is refused.
            require(!signingCertificate && value.encoded == certificateAttribute(certificate));
            signingCertificate = true;
        } else {
            require(false);
        }
    }
    require(contentType && messageDigest && signingCertificate);
}

} // namespace

void require(bool condition) {
    if (!condition) {
        throw SignerFailure("CADES_BES_PROFILE_INVALID");
    }
}

DERNode algorithm(const DERNode& identifier) {
    auto parts = identifier.children(sequence);
    require(parts.size() == 1 || parts.size() == 2);
    if (parts.size() == 2) {
        require(parts[1].isHex(nullParameters));
    }
    require(parts[0].tag == objectIdentifier);
    return std::move(parts[0]);
}

DERNode keyOID(const Bytes& certificate) {
    const auto parts = DERNode::parse(certificate).children(sequence);
    require(parts.size() == 3);
    const auto fields = parts[0].children(sequence);
    require(!fields.empty());
    // The certificate's version field is optional and tagged [0]. Without it the serial number,
    // signature algorithm, issuer, validity and subject take indexes 0 to 4, leaving the key at 5;
    // with it everything moves up to 6.
    const std::size_t index = fields[0].tag == contextZero ? 6 : 5;
    require(index < fields.size());
    const auto publicKeyInfo = fields[index].children(sequence);
    require(publicKeyInfo.size() == 2);
    auto identifier = publicKeyInfo[0].children(sequence);
    // Parameters are allowed here without the NULL check of algorithm(), because GOST keys carry
    // their parameter sets there.
    require((identifier.size() == 1 || identifier.size() == 2) &&
            identifier[0].tag == objectIdentifier);
    return std::move(identifier[0]);
}

Bytes certificateAttribute(const Bytes& certificate) {
    // Each pair is a tag and the length of what follows: the hash is 32 bytes (0x20), and every
    // enclosing level adds two, giving 34, 36 and 38 (0x22, 0x24, 0x26). A hash of another size
    // would need new lengths.
    Bytes value{0x30, 0x26, 0x30, 0x24, 0x30, 0x22, 0x04, 0x20};
    const auto hash = sha256(certificate.data(), certificate.size());
    value.insert(value.end(), hash.begin(), hash.end());
    return value;
}

// Checks the form alone: the signature value is compared by length, not verified against the key.
void verify(const Bytes& signature, const Bytes& certificate) {
    // The size limit applies before any of the signature is parsed.
    require(!signature.empty() && signature.size() <= maximumSignatureSize);
    const auto key = keyOID(certificate);
    const auto& profile = profileFor(key);

    const auto contentInfo = DERNode::parse(signature).children(sequence);
    require(contentInfo.size() == 2 && contentInfo[0].isHex(signedDataType));
    const auto wrapper = contentInfo[1].children(contextZero);
    require(wrapper.size() == 1);
    const auto signedData = wrapper[0].children(sequence);
    // Version, digest algorithms, content, certificates and signers; a revocation list would make
    // a sixth element and is refused.
    require(signedData.size() == 5);
    const auto& certificates = signedData[3];
    require(signedData[0].isHex(version1));
    require(certificates.tag == contextZero);

    const auto digestAlgorithms = signedData[1].children(set);
    require(digestAlgorithms.size() == 1 && algorithm(digestAlgorithms[0]).isHex(profile.digest));
    const auto encapsulated = signedData[2].children(sequence);
    // A single child means the content type stands without content, which makes the signature
    // detached.
    require(encapsulated.size() == 1 && encapsulated[0].isHex(dataType));

    const auto signerInfos = signedData[4].children(set);
    require(signerInfos.size() == 1);
    const auto signerInfo = signerInfos[0].children(sequence);
    // Unsigned attributes would be a seventh element, so a signature extended with a timestamp
    // does not pass.
    require(signerInfo.size() == 6);
    // A SEQUENCE here names the signer by issuer and serial number; the key identifier form has
    // another tag.
    require(signerInfo[0].isHex(version1) && signerInfo[1].tag == sequence);
    require(algorithm(signerInfo[2]).isHex(profile.digest));
    // The signature algorithm must be the key's own OID, not a combined signature-with-digest one.
    require(algorithm(signerInfo[4]).encoded == key.encoded);
    // The signature is twice the digest length: 64 bytes for a 32-byte digest, 128 for 64.
    require(signerInfo[5].tag == octetString &&
            signerInfo[5].content.size() == 2 * profile.digestLength);
    checkSignedAttributes(signerInfo[3], profile, certificate);

    const auto embedded = certificates.children(contextZero);
    // One certificate and no chain, byte for byte the one passed in.
    require(embedded.size() == 1 && embedded[0].encoded == certificate);
}

} // namespace kesto::BESProfile
