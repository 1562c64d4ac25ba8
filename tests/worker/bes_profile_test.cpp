/*
 * Runs BESProfile::verify, keyOID and algorithm on GOST certificates and signatures, with an RSA
 * certificate for the refusals. The suite's set-up makes identities and signatures, which the
 * tests share through static maps. Each table case takes a signature apart, edits the parts,
 * assembles them again and compares the verdict with the expected code. Since verify is given no
 * document, an accepted verdict speaks of the signature's shape and its fit with the certificate,
 * not of the signed text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/failure.hpp"
#include "tests/worker/cms_support.hpp"
#include "worker/bes_profile.hpp"

using namespace kesto;
using namespace kesto::testing;
namespace fs = std::filesystem;

namespace {

// Turns the outcome into a string, so one comparison covers both acceptance and the exact refusal
// code. Only SignerFailure is caught; another exception type escapes and fails the test.
std::string verdict(const Bytes& signature, const Bytes& certificate) {
    try {
        BESProfile::verify(signature, certificate);
        return "accepted";
    } catch (const SignerFailure& failure) {
        // A profile refusal must not carry a native code, so one that does fails the test even
        // when its own code matches.
        EXPECT_FALSE(failure.native());
        return failure.code();
    }
}

// One identity per key algorithm and one profile-shaped signature of each, made once.
class BESProfileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs going on at the same time out of each other's files.
        directory_ = fs::temp_directory_path() / ("bes-profile-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        for (const std::string algorithm : {"gost256", "gost512", "gost2001", "rsa"}) {
            identities_[algorithm] = loadIdentity(directory_, algorithm);
            // RSA gets a certificate but no signature: it is there to be refused, and the loop
            // over signatures_ must meet GOST keys alone.
            if (algorithm != "rsa") {
                signatures_[algorithm] =
                    profileShapedSignature(directory_, identities_[algorithm], document_);
            }
        }
    }
    static void TearDownTestSuite() { fs::remove_all(directory_); }

    static inline fs::path directory_;
    static inline const Bytes document_{'<', 'd', 'o', 'c', '/', '>'};
    static inline std::map<std::string, Identity> identities_;
    static inline std::map<std::string, Bytes> signatures_;
};

TEST_F(BESProfileTest, AcceptsTheShapeForEveryGostKey) {
    for (const auto& [algorithm, signature] : signatures_) {
        EXPECT_EQ(verdict(signature, identities_[algorithm].der), "accepted") << algorithm;
        // Taking apart and reassembling an unchanged signature has to give the same bytes;
        // otherwise a refused variant could be the helpers' doing and not that of its change.
        EXPECT_EQ(assemble(decompose(signature)), signature) << "test helper round trip";
    }
    // The expected values are whole DER elements with tag and length: 06 08 and eight bytes here,
    // 06 06 and six bytes below.
    EXPECT_TRUE(BESProfile::keyOID(identities_["gost512"].der).isHex("06082A85030701010102"));
    EXPECT_TRUE(BESProfile::keyOID(identities_["gost2001"].der).isHex("06062A8503020213"));
}

// Signature and certificate are each accepted with their own partner, so only the pairing can
// cause the refusal; it is tried in both directions.
TEST_F(BESProfileTest, SignatureOfAnotherKeyTypeIsRefused) {
    EXPECT_EQ(verdict(signatures_["gost256"], identities_["gost512"].der),
              "CADES_BES_PROFILE_INVALID");
    EXPECT_EQ(verdict(signatures_["gost512"], identities_["gost256"].der),
              "CADES_BES_PROFILE_INVALID");
}

// The order of the checks is shown by giving inputs with two faults and seeing which code comes
// back.
TEST_F(BESProfileTest, KeyIsCheckedBeforeTheSignatureAndSizeBeforeTheKey) {
    const auto& rsa = identities_["rsa"].der;
    // An empty SEQUENCE is no signature, yet the key's code is returned, so the key was judged
    // first.
    EXPECT_EQ(verdict(Bytes{0x30, 0x00}, rsa), "ONLY_GOST_CERTIFICATES_SUPPORTED");
    EXPECT_EQ(verdict(signatures_["gost256"], rsa), "ONLY_GOST_CERTIFICATES_SUPPORTED");
    // With the same RSA key the size now decides, at both ends: zero bytes here and one byte past
    // the maximum below.
    EXPECT_EQ(verdict(Bytes{}, rsa), "CADES_BES_PROFILE_INVALID");
    EXPECT_EQ(verdict(Bytes(BESProfile::maximumSignatureSize + 1, 0x30), rsa),
              "CADES_BES_PROFILE_INVALID");
    // A certificate without contents has no key algorithm to judge, so it gets the profile code
    // and not the GOST-only one.
    EXPECT_EQ(verdict(signatures_["gost256"], hex("3000")), "CADES_BES_PROFILE_INVALID");
}

TEST_F(BESProfileTest, AlgorithmParametersMayBeAbsentOrNull) {
    const auto oid = hex("06082A85030701010202");
    EXPECT_EQ(BESProfile::algorithm(DERNode::parse(tlv(0x30, oid))).encoded, oid);
    EXPECT_EQ(BESProfile::algorithm(DERNode::parse(tlv(0x30, join({oid, hex("0500")})))).encoded,
              oid);
    // 04 00 is an empty OCTET STRING: parameters that are present must be NULL (05 00), not merely
    // empty.
    EXPECT_THROW((void)BESProfile::algorithm(DERNode::parse(tlv(0x30, join({oid, hex("0400")})))),
                 SignerFailure);
    // NULL is accepted after the OID only, never in its place.
    EXPECT_THROW((void)BESProfile::algorithm(DERNode::parse(tlv(0x30, hex("0500")))),
                 SignerFailure);
}

struct Variant {
    const char* name;
    const char* algorithm;
    std::function<void(CmsParts&, const Bytes& certificate)> change;
    // Rows that leave this out expect a refusal; only the rows to be accepted state a value.
    const char* expected = "CADES_BES_PROFILE_INVALID";
};

// A DER SEQUENCE holding the INTEGER 7. It has to differ from the identity's certificate, not to
// be a certificate.
const Bytes otherCertificate{0x30, 0x03, 0x02, 0x01, 0x07};

SignerParts& signer(CmsParts& parts) {
    return parts.signers.at(0);
}

// With a ten-byte OID element the result is 12 bytes long, or 14 when the two bytes 05 00 of the
// NULL follow the OID.
Bytes digestAlgorithm(std::string_view oidHex, bool withNull) {
    auto content = hex(oidHex);
    if (withNull) {
        content.push_back(0x05);
        content.push_back(0x00);
    }
    return tlv(0x30, content);
}

const std::vector<Variant> variants{
    {"as made", "gost256", [](CmsParts&, const Bytes&) {}, "accepted"},
    {"digest parameters absent", "gost256",
     [](CmsParts& p, const Bytes&) {
         // The digest algorithm stands both in the outer set and in the signer. Both are changed
         // alike, so the case tests the parameters and not a disagreement between the two.
         p.digestAlgorithms = tlv(0x31, digestAlgorithm("06082A85030701010202", false));
         signer(p).digestAlgorithm = digestAlgorithm("06082A85030701010202", false);
     },
     "accepted"},
    {"digest parameters NULL", "gost2001",
     [](CmsParts& p, const Bytes&) {
         p.digestAlgorithms = tlv(0x31, digestAlgorithm("06062A8503020209", true));
         signer(p).digestAlgorithm = digestAlgorithm("06062A8503020209", true);
     },
     "accepted"},
    {"signing time", "gost256",
     [](CmsParts& p, const Bytes&) {
         signer(p).signedAttributes.push_back(attribute(
             signingTimeHex,
             tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})));
     }},
    {"signing time instead of content type", "gost256",
     [](CmsParts& p, const Bytes&) {
         // Replaces an attribute instead of adding one: the count stays the same, so counting
         // alone would not find this.
         signer(p).signedAttributes.at(0) = attribute(signingTimeHex, tlv(0x17, Bytes{'Z'}));
     }},
    {"content type twice", "gost256",
     [](CmsParts& p, const Bytes&) {
         auto& attributes = signer(p).signedAttributes;
         // Overwrites the last attribute, so again the number is unchanged and only the types
         // reveal the repeat.
         attributes.back() = attribute(contentTypeHex, hex(dataTypeHex));
     }},
    {"CRL set", "gost256",
     [](CmsParts& p, const Bytes&) { p.crls = std::vector<Bytes>{tlv(0x30, hex("0500"))}; }},
    {"unsigned attributes", "gost256",
     [](CmsParts& p, const Bytes&) {
         signer(p).unsignedAttributes =
             std::vector<Bytes>{attribute(contentTypeHex, hex(dataTypeHex))};
     }},
    {"two signers", "gost256",
     [](CmsParts& p, const Bytes&) { p.signers.push_back(p.signers.at(0)); }},
    {"embedded content", "gost256",
     [](CmsParts& p, const Bytes&) {
         p.encapsulated = tlv(0x30, join({hex(dataTypeHex), tlv(0xA0, tlv(0x04, hex("41")))}));
     }},
    {"certificate byte changed", "gost512",
     [](CmsParts& p, const Bytes&) { p.certificates->at(0).back() ^= 0x01; }},
    {"no certificates", "gost256", [](CmsParts& p, const Bytes&) { p.certificates.reset(); }},
    {"two certificates", "gost256",
     [](CmsParts& p, const Bytes&) { p.certificates->push_back(p.certificates->at(0)); }},
    {"signing certificate of another certificate", "gost256",
     [](CmsParts& p, const Bytes&) {
         signer(p).signedAttributes.back() =
             attribute(signingCertificateV2Hex, BESProfile::certificateAttribute(otherCertificate));
     }},
    {"64-byte signature value for a 512-bit key", "gost512",
     [](CmsParts& p, const Bytes&) { signer(p).signature = tlv(0x04, Bytes(64, 0x5A)); }},
    {"32-byte message digest for a 512-bit key", "gost512",
     [](CmsParts& p, const Bytes&) {
         // Finds the attribute by its OID, the first child, so the case does not depend on the
         // order of the attributes.
         for (auto& item : signer(p).signedAttributes) {
             if (DERNode::parse(item).children(0x30).at(0).isHex(messageDigestHex)) {
                 item = attribute(messageDigestHex, tlv(0x04, Bytes(32, 0x11)));
             }
         }
     }},
    {"256-bit hash for a 512-bit key", "gost512",
     [](CmsParts& p, const Bytes&) {
         // Changed in both places, so the digest is consistent within the signature and conflicts
         // with the key alone.
         p.digestAlgorithms = tlv(0x31, digestAlgorithm("06082A85030701010202", false));
         signer(p).digestAlgorithm = digestAlgorithm("06082A85030701010202", false);
     }},
    {"signature algorithm of another key", "gost256",
     [](CmsParts& p, const Bytes&) {
         // The OID that keyOID reports for the gost512 certificate, placed in a gost256 signature.
         signer(p).signatureAlgorithm = digestAlgorithm("06082A85030701010102", true);
     }},
    {"signature algorithm parameters", "gost256",
     [](CmsParts& p, const Bytes&) {
         signer(p).signatureAlgorithm = tlv(0x30, join({hex("06082A85030701010101"), hex("0400")}));
     }},
    {"signed data version 3", "gost256",
     [](CmsParts& p, const Bytes&) { p.version = hex("020103"); }},
    {"signer identified by key identifier", "gost256",
     [](CmsParts& p, const Bytes&) { signer(p).sid = tlv(0x80, Bytes(20, 1)); }},
};

// gtest runs the inherited static set-up again for this suite, so directory and maps are filled
// anew after the other suite has removed its files.
class BESProfileVariants : public BESProfileTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(BESProfileVariants, HaveTheirVerdict) {
    const auto& variant = GetParam();
    const auto& certificate = identities_[variant.algorithm].der;
    // decompose gives this case its own parts, so an edit does not reach the shared signature that
    // later cases start from.
    auto parts = decompose(signatures_[variant.algorithm]);
    variant.change(parts, certificate);
    EXPECT_EQ(verdict(assemble(parts), certificate), variant.expected);
}

TEST_F(BESProfileTest, TrailingByteIsRefused) {
    auto signature = signatures_["gost256"];
    // The CMS element itself stays intact; the refusal shows that it must fill the whole input.
    signature.push_back(0x00);
    EXPECT_EQ(verdict(signature, identities_["gost256"].der), "CADES_BES_PROFILE_INVALID");
}

// gtest finds this through the namespace of Variant, so it has to stay beside the type. Without it
// a failing parameter is printed as raw bytes.
void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BESProfileVariants, ::testing::ValuesIn(variants),
                         [](const auto& info) {
                             return kesto::testing::caseName(info.param.name);
                         });

} // namespace
