/*
 * Takes CMS signatures apart into encoded pieces and puts them back together, so tests can change
 * one piece and get a well-formed structure again. decompose and assemble mirror each other
 * through CmsParts, and tlv recomputes each enclosing length on the way out.
 * profileShapedSignature joins the two: it signs with the openssl command line, swaps the signed
 * attributes and reassembles. It needs an Identity from loadIdentity, which in turn relies on the
 * fixture directory named in the environment.
 */
#include "tests/worker/cms_support.hpp"

#include <cctype>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "worker/bes_profile.hpp"
#include "worker/der_node.hpp"

namespace kesto::testing {
namespace {

std::vector<Bytes> encodings(const std::vector<DERNode>& nodes) {
    std::vector<Bytes> result;
    for (const auto& node : nodes) {
        result.push_back(node.encoded);
    }
    return result;
}

} // namespace

// Reads two digits at a time, so an odd last digit is dropped: "06092" gives 06 09. std::stoi
// throws if a pair does not start with a hex digit.
Bytes hex(std::string_view text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const auto size = content.size();
    // Lengths below 128 fit in one byte. Longer ones get a count byte with the top bit set, then
    // the length in big-endian order: 200 bytes give 81 C8, and 300 give 82 01 2C.
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        Bytes length;
        for (auto rest = size; rest != 0; rest >>= 8) {
            // Inserting at the front puts the low byte, which is taken first, at the end.
            length.insert(length.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// typeHex must be a complete encoded identifier with its own tag and length, since it is inserted
// as it stands. The set always holds exactly one value.
Bytes attribute(std::string_view typeHex, const Bytes& value) {
    return tlv(0x30, join({hex(typeHex), tlv(0x31, value)}));
}

// Pieces keep their original encoding, tag and length included, so untouched ones go back byte for
// byte. The at() calls throw when a required element is absent.
CmsParts decompose(const Bytes& signature) {
    const auto contentInfo = DERNode::parse(signature).children(0x30);
    const auto fields = contentInfo.at(1).children(0xA0).at(0).children(0x30);
    CmsParts parts;
    parts.version = fields.at(0).encoded;
    parts.digestAlgorithms = fields.at(1).encoded;
    parts.encapsulated = fields.at(2).encoded;
    // Certificates and CRLs are both optional, so the signer set sits at index 3, 4 or 5. The tag
    // at the current index decides whether it is consumed.
    std::size_t index = 3;
    if (fields.at(index).tag == 0xA0) {
        parts.certificates = encodings(fields[index++].children(0xA0));
    }
    if (fields.at(index).tag == 0xA1) {
        parts.crls = encodings(fields[index++].children(0xA1));
    }
    for (const auto& signer : fields.at(index).children(0x31)) {
        const auto items = signer.children(0x30);
        // Item 3, the signed attributes, is treated as mandatory. That fixes the algorithm at 4
        // and the signature at 5, and a seventh item can only be the unsigned attributes.
        SignerParts one{items.at(0).encoded, items.at(1).encoded,
                        items.at(2).encoded, items.at(4).encoded,
                        items.at(5).encoded, encodings(items.at(3).children(0xA0)),
                        std::nullopt};
        if (items.size() > 6) {
            one.unsignedAttributes = encodings(items.at(6).children(0xA1));
        }
        parts.signers.push_back(std::move(one));
    }
    return parts;
}

// Elements are written in vector order without sorting, so the caller controls the order of
// attributes, certificates and signers. An optional list that is present but empty still produces
// an empty element, unlike an absent one.
Bytes assemble(const CmsParts& parts) {
    std::vector<Bytes> signers;
    for (const auto& signer : parts.signers) {
        std::vector<Bytes> items{signer.version,
                                 signer.sid,
                                 signer.digestAlgorithm,
                                 tlv(0xA0, join(signer.signedAttributes)),
                                 signer.signatureAlgorithm,
                                 signer.signature};
        if (signer.unsignedAttributes) {
            items.push_back(tlv(0xA1, join(*signer.unsignedAttributes)));
        }
        signers.push_back(tlv(0x30, join(items)));
    }
    std::vector<Bytes> fields{parts.version, parts.digestAlgorithms, parts.encapsulated};
    if (parts.certificates) {
        fields.push_back(tlv(0xA0, join(*parts.certificates)));
    }
    if (parts.crls) {
        fields.push_back(tlv(0xA1, join(*parts.crls)));
    }
    fields.push_back(tlv(0x31, join(signers)));
    return tlv(0x30, join({hex("06092A864886F70D010702"), tlv(0xA0, tlv(0x30, join(fields)))}));
}

// ASSERT_EQ leaves only this function, so a caller carries on after a failed command. Its output
// is discarded, and the failure message shows the command alone.
void shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

Bytes readFile(const std::filesystem::path& path) {
    // A file that can't be opened gives empty bytes and no test failure here.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path fixtures() {
    const char* path = std::getenv("KESTO_SOFTCSP_FIXTURES");
    // Without the variable the path is empty, and paths built on it become relative to the working
    // directory.
    return path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
}

Identity loadIdentity(const std::filesystem::path& directory, const std::string& name) {
    const auto store = fixtures() / "store";
    // The key stays in the fixture store, while the PEM certificate is created in the given
    // directory, so that directory must outlive the use of the identity.
    Identity identity{store / (name + ".key"), directory / (name + ".pem"),
                      readFile(store / (name + ".cer"))};
    // Paths are wrapped in single quotes for the shell, so they must not contain one themselves.
    shell("openssl x509 -inform DER -in '" + (store / (name + ".cer")).string() + "' -out '" +
          identity.certificate.string() + "'");
    return identity;
}

Bytes profileShapedSignature(const std::filesystem::path& directory, const Identity& identity,
                             const Bytes& document) {
    const auto documentFile = directory / "document";
    const auto signatureFile = directory / "signature.der";
    writeFile(documentFile, document);
    shell("openssl cms -sign -engine gost -binary -nosmimecap -outform DER -in '" +
          documentFile.string() + "' -signer '" + identity.certificate.string() + "' -inkey '" +
          identity.key.string() + "' -out '" + signatureFile.string() + "'");
    auto parts = decompose(readFile(signatureFile));
    // This is a reference into parts, so assigning to it below changes what assemble writes.
    auto& attributes = parts.signers.at(0).signedAttributes;
    std::vector<Bytes> kept;
    for (const auto& item : attributes) {
        const auto type = DERNode::parse(item).children(0x30).at(0);
        // Only these two attributes survive from what openssl produced; others, such as the
        // signing time, are dropped before the certificate attribute is appended. The signature
        // value itself is carried over and not recomputed for the new set.
        if (type.isHex(contentTypeHex) || type.isHex(messageDigestHex)) {
            kept.push_back(item);
        }
    }
    kept.push_back(
        attribute(signingCertificateV2Hex, BESProfile::certificateAttribute(identity.der)));
    attributes = kept;
    return assemble(parts);
}

// GoogleTest accepts only letters, digits and underscores in parameterized test names. The length
// is kept, but "a-b" and "a b" both become "a_b", so descriptions must differ in more than
// punctuation.
std::string caseName(std::string description) {
    for (auto& c : description) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return description;
}

} // namespace kesto::testing
