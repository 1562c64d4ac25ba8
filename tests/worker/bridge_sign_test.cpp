// Signing and verification through the soft CSP: real GOST signatures checked by OpenSSL,
// every argument check, the CSP's failures with their native codes, and the PIN wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/digest.hpp"
#include "tests/worker/bridge_support.hpp"
#include "worker/bridge/kst_crypto.h"

using namespace kesto;
using namespace kesto::test;

namespace {

// The PIN the fixture stores take when no settings name another one.
const std::string defaultPin = "12345678";

// The elements inside one DER element's contents (short and long lengths only).
std::vector<Bytes> children(const Bytes& element) {
    // Starts behind the tag, which is taken to be a single byte.
    std::size_t offset = 1;
    std::size_t length = element.at(offset++);
    // The high bit marks the long form, and the low seven bits count the length bytes. For 30 82
    // 01 0A two bytes follow, giving 0x010A = 266, with the contents starting at offset 4.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | element.at(offset++);
        }
    }
    std::vector<Bytes> result;
    for (std::size_t at = offset; at < offset + length;) {
        std::size_t inner = element.at(at + 1);
        // Tag and one length byte; the long form adds its extra length bytes below.
        std::size_t header = 2;
        if (inner & 0x80) {
            const std::size_t count = inner & 0x7F;
            inner = 0;
            for (std::size_t i = 0; i < count; ++i) {
                inner = inner << 8 | element.at(at + 2 + i);
            }
            header += count;
        }
        // Each child is kept with its own header, so it can be passed to children() again or
        // compared with a complete element from hex().
        result.emplace_back(element.begin() + static_cast<long>(at),
                            element.begin() + static_cast<long>(at + header + inner));
        at += header + inner;
    }
    return result;
}

// Takes two digits at a time, so the text must be an even run of hex digits without spaces: "3026"
// gives the bytes 0x30 and 0x26.
Bytes hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One signing request with its outcome. The defaults are valid apart from the thumbprint, which
// the test must set, so a case changes just the argument it is about.
struct Call {
    Bytes document = Bytes(1000, 'x');
    std::string thumbprint;
    // The bridge overwrites this buffer with zeros, so one Call is good for one sign(); a second
    // would offer the zeros as the PIN.
    Bytes pin = Bytes(defaultPin.begin(), defaultPin.end());
    // An empty vector would count as a given digest; only an unset optional has the digest
    // computed.
    std::optional<Bytes> expected; // default: SHA-256 of the document
    bool nullDocument = false;
    bool nullPin = false;
    bool nullThumbprint = false;
    bool nullOut = false;

    // Neither 0 nor 1, so a result that was never assigned cannot pass for an outcome of the
    // bridge.
    int32_t result = -1;
    std::string code;
    uint32_t native = 0;
    Bytes signature;

    void sign() {
        Bytes digest;
        if (expected) {
            digest = *expected;
        } else {
            const auto hash = sha256(document.data(), document.size());
            digest.assign(hash.begin(), hash.end());
        }
        // Deliberately non-null and non-zero: the checks after a failure hold only if the bridge
        // itself has cleared both outputs.
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        size_t outLength = 1;
        // The null flags replace the pointer but not the length, so a null document still claims
        // 1000 bytes and a null PIN 8.
        result = kst_crypto_sign(nullDocument ? nullptr : document.data(), document.size(),
                                 nullThumbprint ? nullptr : thumbprint.c_str(),
                                 nullPin ? nullptr : pin.data(), pin.size(), digest.data(),
                                 digest.size(), nullOut ? nullptr : &out, &outLength);
        // Read after a success too, where it may still be the code of an earlier failure on this
        // thread. It has a meaning only when result is 0.
        code = kst_crypto_error();
        native = kst_crypto_native_error();
        // The bridge was never given out, which still holds its starting value and must not be
        // freed; only the length can be checked.
        if (nullOut) {
            EXPECT_EQ(outLength, 0u);
        } else if (result == 1) {
            // Copied first, then handed back to the bridge, which allocated the block.
            signature.assign(out, out + outLength);
            kst_crypto_free(out, outLength);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(outLength, 0u);
        }
    }
};

// Every call the token would have to ask the user about is logged: none may be made.
class Signing : public testing::Test {
protected:
    void SetUp() override {
        useSoftCSP();
        ::setenv("SOFTCSP_PROMPT_LOG", promptLog_.c_str(), 1);
        ASSERT_EQ(kst_crypto_ready(), 1) << kst_crypto_error();
    }
    void TearDown() override {
        EXPECT_EQ(openHandles(), 0);
        ::unsetenv("SOFTCSP_PROMPT_LOG");
        // The log must not even exist. The streamed text is evaluated only when the check fails,
        // so the absent file is not read in the normal case.
        EXPECT_FALSE(fs::exists(promptLog_)) << readText(promptLog_);
    }

    static std::string readText(const fs::path& path) {
        const auto bytes = readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

    // Must stay above promptLog_: members are initialised in the order of declaration, and the
    // log's path is built from this directory.
    TempDir logs_;
    fs::path promptLog_ = logs_.path() / "prompts.log";

    static std::string thumb(const std::string& name, const fs::path& store = fixtures / "store") {
        return thumbprintOf(store / (name + ".cer"));
    }
};

// --- each GOST key type, checked independently ---------------------------------------------

struct KeyCase {
    const char* name;
    const char* keyOID;  // DER of the key algorithm identifier's OID
    const char* hashOID; // DER of the digest algorithm's OID
    // In bytes. The signature value is twice as long: 64 bytes for a 32-byte digest, 128 for a
    // 64-byte one.
    std::size_t digestLength;
};

void PrintTo(const KeyCase& value, std::ostream* out) {
    *out << value.name;
}

class KeyTypes : public Signing, public testing::WithParamInterface<KeyCase> {};

// Signs once per key type, then checks the result in three ways: by the bridge, by the openssl
// program, and by walking the DER down to the single attributes.
TEST_P(KeyTypes, MakeSignaturesOpenSSLAcceptsWithExactlyThreeSignedAttributes) {
    TempDir directory;
    const auto log = directory.path() / "signatures.log";
    ::setenv("SOFTCSP_SIGN_LOG", log.c_str(), 1);
    Call call;
    call.thumbprint = thumb(GetParam().name);
    call.sign();
    ::unsetenv("SOFTCSP_SIGN_LOG");
    ASSERT_EQ(call.result, 1) << call.code << " " << std::hex << call.native;
    // The wipe is required after a success as well, not only after the refusals tested further
    // down.
    EXPECT_TRUE(std::all_of(call.pin.begin(), call.pin.end(), [](uint8_t b) { return b == 0; }));

    // The CSP accepts its own signature for the expected signer.
    EXPECT_EQ(kst_crypto_verify(call.document.data(), call.document.size(), call.signature.data(),
                                call.signature.size(), call.thumbprint.c_str()),
              1)
        << kst_crypto_error();

    // So does an independent verifier, against the document and the test CA.
    writeBytes(directory.path() / "document", call.document);
    writeBytes(directory.path() / "signature.p7s", call.signature);
    // The signature is detached, so the document is passed with -content; -binary keeps its bytes
    // from being converted as text. The engine supplies the GOST algorithms, and -purpose any
    // leaves the certificate's purpose out of the verdict.
    const auto outcome =
        run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
             (directory.path() / "signature.p7s").string(), "-content",
             (directory.path() / "document").string(), "-CAfile",
             (fixtures / "ca" / "ca.pem").string(), "-purpose", "any", "-out", "/dev/null"},
            {});
    EXPECT_EQ(outcome.status, 0);

    // Shape: SignedData with one SignerInfo whose signed attributes are content type, message
    // digest and signingCertificateV2, in DER order.
    const auto signedData = children(children(call.signature)[1])[0];
    const auto parts = children(signedData);
    // Version, digest algorithms, content info, certificates and signer infos; a CRL set would
    // make a sixth part.
    ASSERT_EQ(parts.size(), 5u);
    const auto signerInfo = children(parts[4])[0];
    const auto fields = children(signerInfo);
    // Version, signer identifier, digest algorithm, signed attributes, signature algorithm and
    // signature value; unsigned attributes would add a seventh.
    ASSERT_EQ(fields.size(), 6u);
    // Only the OID is compared, so the parameters of the digest algorithm may be absent or NULL.
    EXPECT_EQ(children(fields[2])[0], hex(GetParam().hashOID));
    // Here the whole list is compared: the signature algorithm must hold its OID and no
    // parameters.
    EXPECT_EQ(children(fields[4]), std::vector<Bytes>{hex(GetParam().keyOID)});
    // Tag, length byte and two digest lengths. A value of 128 bytes needs the long form 81 80, one
    // byte more, which the comparison adds as 1: 2 + 64 = 66 bytes for a 32-byte digest, 2 + 128 +
    // 1 = 131 for a 64-byte one.
    EXPECT_EQ(fields[5].size(), 2 + 2 * GetParam().digestLength + (GetParam().digestLength > 32));
    const auto attributes = children(fields[3]);
    ASSERT_EQ(attributes.size(), 3u);
    // DER orders a SET OF by the encoded bytes, which is how vectors of bytes compare.
    EXPECT_TRUE(std::is_sorted(attributes.begin(), attributes.end()));
    const auto certificate =
        readBytes(fixtures / "store" / (std::string(GetParam().name) + ".cer"));
    const auto certificateHash = sha256(certificate.data(), certificate.size());
    // The headers around a 32-byte hash, each length counting what follows it: 0x26 = 38, 0x24 =
    // 36, 0x22 = 34, then the OCTET STRING with 0x20 = 32. No hash algorithm is written, because
    // SHA-256 is the default of this attribute and DER leaves defaults out.
    Bytes signingCertificate = hex("3026302430220420");
    signingCertificate.insert(signingCertificate.end(), certificateHash.begin(),
                              certificateHash.end());
    std::vector<Bytes> types;
    for (const auto& attribute : attributes) {
        const auto pair = children(attribute);
        types.push_back(pair[0]);
        if (pair[0] == hex("060B2A864886F70D010910022F")) {
            // The attribute's set must hold exactly this one value, which ties the signature to
            // the certificate's bytes.
            EXPECT_EQ(children(pair[1]), std::vector<Bytes>{signingCertificate});
        }
    }
    // The order of the attributes follows from their encodings and was checked above, so the types
    // are sorted and compared as a set.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types,
              (std::vector<Bytes>{hex("06092A864886F70D010903"), hex("06092A864886F70D010904"),
                                  hex("060B2A864886F70D010910022F")}));
    // The signer's certificate alone is embedded, byte for byte, without the issuer's.
    EXPECT_EQ(children(parts[3]), std::vector<Bytes>{certificate});

    // One log line per signature: the document's SHA-256 and the signer's thumbprint.
    std::ifstream lines(log);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, digest(call.document) + " " + call.thumbprint);
    // A second line would mean that the key was used twice for one request.
    EXPECT_FALSE(std::getline(lines, line));
}

INSTANTIATE_TEST_SUITE_P(
    Gost, KeyTypes,
    testing::Values(KeyCase{"gost256", "06082A85030701010101", "06082A85030701010202", 32},
                    KeyCase{"gost512", "06082A85030701010102", "06082A85030701010203", 64},
                    KeyCase{"gost2001", "06062A8503020213", "06062A8503020209", 32}),
    [](const auto& info) { return std::string(info.param.name); });

// --- argument checks and the CSP's refusals --------------------------------------------------

struct FailureCase {
    const char* name;
    // Spoils an otherwise valid request that already names the gost256 certificate.
    std::function<void(Call&)> prepare;
    const char* code;
    // 0 where the bridge refuses without an error from the CSP, otherwise the CSP's own code.
    uint32_t native;
};

void PrintTo(const FailureCase& value, std::ostream* out) {
    *out << value.name;
}

class SignFailures : public Signing, public testing::WithParamInterface<FailureCase> {};

// The PIN has to be wiped on every way out, including refusals that come before the token is
// asked.
TEST_P(SignFailures, FailWithTheirCodeAndLeaveThePinZeroed) {
    Call call;
    call.thumbprint = thumb("gost256");
    GetParam().prepare(call);
    call.sign();
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.code, GetParam().code);
    EXPECT_EQ(call.native, GetParam().native) << std::hex << call.native;
    // With a null PIN the bridge never saw the buffer, so it still holds its digits. An empty PIN
    // passes the check trivially.
    if (!call.nullPin) {
        EXPECT_TRUE(
            std::all_of(call.pin.begin(), call.pin.end(), [](uint8_t b) { return b == 0; }));
    }
}

// Forty valid digits that match no certificate in the store. The request passes the format check
// and fails in the lookup, hence a native code where the malformed thumbprints give 0.
const std::string lowerHex = "0123456789abcdef0123456789abcdef01234567";

// Limits are approached from both sides: a PIN of 256 bytes reaches the token and is rejected
// there with a native code, one of 257 is refused with native 0. The document of 8'388'609 bytes
// is one more than 8 × 1'048'576.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignFailures,
    testing::Values(
        FailureCase{"null_document", [](Call& c) { c.nullDocument = true; },
                    "DOCUMENT_HASH_MISMATCH", 0},
        FailureCase{"empty_document", [](Call& c) { c.document.clear(); }, "DOCUMENT_HASH_MISMATCH",
                    0},
        FailureCase{"document_over_8_MiB", [](Call& c) { c.document.assign(8'388'609, 'a'); },
                    "DOCUMENT_HASH_MISMATCH", 0},
        FailureCase{"digest_31_bytes",
                    [](Call& c) {
                        c.expected = Bytes(31, 0);
                        // An empty PIN alone would give INVALID_PIN_FORMAT. With both faults the
                        // document's code is expected, so the digest is checked before the PIN.
                        c.pin.clear();
                    },
                    "DOCUMENT_HASH_MISMATCH", 0},
        FailureCase{"digest_33_bytes", [](Call& c) { c.expected = Bytes(33, 0); },
                    "DOCUMENT_HASH_MISMATCH", 0},
        FailureCase{"digest_differs",
                    [](Call& c) {
                        const auto hash = sha256(c.document.data(), c.document.size());
                        c.expected = Bytes(hash.begin(), hash.end());
                        // Flips one bit of the right digest, so the length is correct and only the
                        // comparison can refuse it.
                        c.expected->back() ^= 1;
                    },
                    "DOCUMENT_HASH_MISMATCH", 0},
        FailureCase{"no_out_pointer", [](Call& c) { c.nullOut = true; }, "DOCUMENT_HASH_MISMATCH",
                    0},
        FailureCase{"empty_pin", [](Call& c) { c.pin.clear(); }, "INVALID_PIN_FORMAT", 0},
        FailureCase{"null_pin", [](Call& c) { c.nullPin = true; }, "INVALID_PIN_FORMAT", 0},
        FailureCase{"pin_257_bytes", [](Call& c) { c.pin.assign(257, '1'); }, "INVALID_PIN_FORMAT",
                    0},
        FailureCase{"pin_with_zero_byte", [](Call& c) { c.pin[3] = 0; }, "INVALID_PIN_FORMAT", 0},
        FailureCase{"pin_256_bytes_reaches_the_token", [](Call& c) { c.pin.assign(256, '1'); },
                    "TOKEN_PIN_REJECTED", 0x8010006B},
        FailureCase{"wrong_pin", [](Call& c) { c.pin.back() = '9'; }, "TOKEN_PIN_REJECTED",
                    0x8010006B},
        FailureCase{"thumbprint_39", [](Call& c) { c.thumbprint.pop_back(); },
                    "CERTIFICATE_NOT_AVAILABLE", 0},
        FailureCase{"thumbprint_41", [](Call& c) { c.thumbprint += "0"; },
                    "CERTIFICATE_NOT_AVAILABLE", 0},
        FailureCase{"thumbprint_with_G", [](Call& c) { c.thumbprint[5] = 'G'; },
                    "CERTIFICATE_NOT_AVAILABLE", 0},
        FailureCase{"null_thumbprint", [](Call& c) { c.nullThumbprint = true; },
                    "CERTIFICATE_NOT_AVAILABLE", 0},
        FailureCase{"certificate_absent", [](Call& c) { c.thumbprint = lowerHex; },
                    "CERTIFICATE_NOT_AVAILABLE", 0x80092004},
        FailureCase{"rsa", [](Call& c) { c.thumbprint = thumbprintOf(fixtures / "store/rsa.cer"); },
                    "ONLY_GOST_CERTIFICATES_SUPPORTED", 0},
        FailureCase{"expired",
                    [](Call& c) { c.thumbprint = thumbprintOf(fixtures / "store/expired.cer"); },
                    "CERTIFICATE_EXPIRED", 0},
        FailureCase{"not_yet_valid",
                    [](Call& c) { c.thumbprint = thumbprintOf(fixtures / "store/future.cer"); },
                    "CERTIFICATE_EXPIRED", 0},
        FailureCase{"no_key",
                    [](Call& c) { c.thumbprint = thumbprintOf(fixtures / "store/nokey.cer"); },
                    "PRIVATE_KEY_UNAVAILABLE", 0x8009200B}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Signing, LowerCaseThumbprintFindsTheCertificateAndLargestDocumentIsSigned) {
    Call call;
    call.thumbprint = thumb("gost256");
    std::transform(call.thumbprint.begin(), call.thumbprint.end(), call.thumbprint.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    // Exactly 8 × 1'048'576 bytes, the largest size allowed; the refused case above has one byte
    // more.
    call.document.assign(8'388'608, 'd');
    call.sign();
    ASSERT_EQ(call.result, 1) << call.code;
    // Verification gets the thumbprint in its original upper case: unlike signing, it compares the
    // letters exactly.
    EXPECT_EQ(kst_crypto_verify(call.document.data(), call.document.size(), call.signature.data(),
                                call.signature.size(), thumb("gost256").c_str()),
              1);
}

// --- faults a token shows, switched on per key container -----------------------------------

struct FaultCase {
    const char* name;
    // JSON settings of the key container; a case without "pin" keeps the store's default PIN.
    const char* settings;
    const char* signCode; // null: signing succeeds
    uint32_t signNative;
    // For cases whose signing already fails this stays null and is not looked at.
    const char* verifyCode; // checked only when signing succeeds; null: verifies
    uint32_t verifyNative;
};

void PrintTo(const FaultCase& value, std::ostream* out) {
    *out << value.name;
}

class Faults : public Signing, public testing::WithParamInterface<FaultCase> {};

// Builds a store of its own per case, so the switched-on fault cannot reach the shared fixtures or
// the next case.
TEST_P(Faults, SurfaceWithTheTokensNativeCodes) {
    TempDir directory;
    const auto store = makeStore(directory.path() / "store", "gost256", GetParam().settings);
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    Call call;
    call.thumbprint = thumb("gost256", store);
    // Not the default PIN, so cases that sign must name it in their settings. Those without it,
    // such as key_missing and revoked, expect another code than the PIN's, so they are refused
    // before a wrong PIN would matter.
    call.pin.assign({'2', '4', '6', '8'});
    call.sign();
    if (GetParam().signCode != nullptr) {
        EXPECT_EQ(call.result, 0);
        EXPECT_EQ(call.code, GetParam().signCode);
        EXPECT_EQ(call.native, GetParam().signNative) << std::hex << call.native;
        // A failed signing leaves no signature to verify.
        return;
    }
    ASSERT_EQ(call.result, 1) << call.code << std::hex << call.native;
    const int32_t verified =
        kst_crypto_verify(call.document.data(), call.document.size(), call.signature.data(),
                          call.signature.size(), call.thumbprint.c_str());
    // Signing can succeed while verification fails: with corrupt_signature the bridge returns 1
    // for the signing, and only the separate verify call finds the damage.
    if (GetParam().verifyCode == nullptr) {
        EXPECT_EQ(verified, 1) << kst_crypto_error();
    } else {
        EXPECT_EQ(verified, 0);
        EXPECT_STREQ(kst_crypto_error(), GetParam().verifyCode);
        EXPECT_EQ(kst_crypto_native_error(), GetParam().verifyNative);
    }
}

// The code names the step and the native value the cause: a wrong PIN is 0x8010006B both times,
// but TOKEN_PIN_REJECTED when it is set and SIGNATURE_FAILED when the token notices it on use. The
// signError 2148532329 is 0x80100069 in decimal.
INSTANTIATE_TEST_SUITE_P(
    Switches, Faults,
    testing::Values(
        FaultCase{"own_pin", R"({"pin":"2468"})", nullptr, 0, nullptr, 0},
        FaultCase{"slow_token", R"({"pin":"2468","delayMs":200})", nullptr, 0, nullptr, 0},
        FaultCase{"pin_locked", R"({"pin":"2468","pinLocked":true})", "TOKEN_PIN_REJECTED",
                  0x8010006C, nullptr, 0},
        FaultCase{"key_missing", R"({"keyMissing":true})", "PRIVATE_KEY_UNAVAILABLE", 0x80090016,
                  nullptr, 0},
        FaultCase{"not_a_capi_key", R"({"pin":"2468","keySpec":0})", "CAPI_KEY_REQUIRED", 0,
                  nullptr, 0},
        FaultCase{"key_exchange_key", R"({"pin":"2468","keySpec":1})", nullptr, 0, nullptr, 0},
        FaultCase{"signature_key", R"({"pin":"2468","keySpec":2})", nullptr, 0, nullptr, 0},
        // The PIN parameter that belongs to the key's kind is the one the token takes.
        FaultCase{"takes_only_the_signature_pin", R"({"pin":"2468","pinParameter":33})",
                  "TOKEN_PIN_REJECTED", 0x8009000A, nullptr, 0},
        FaultCase{"takes_only_the_exchange_pin", R"({"pin":"2468","keySpec":2,"pinParameter":32})",
                  "TOKEN_PIN_REJECTED", 0x8009000A, nullptr, 0},
        // A token that checks the PIN only when the key is used.
        FaultCase{"pin_checked_on_use", R"({"pin":"2468","pinCheck":"use"})", nullptr, 0, nullptr,
                  0},
        FaultCase{"wrong_pin_found_on_use", R"({"pin":"1357","pinCheck":"use"})",
                  "SIGNATURE_FAILED", 0x8010006B, nullptr, 0},
        // The revocation source answers once per process, the second chain of the job is quick.
        FaultCase{"slow_revocation_source", R"({"pin":"2468","revocationDelayMs":300})", nullptr, 0,
                  nullptr, 0},
        // Slower than the bridge allows: offline, long before the worker's time limit.
        FaultCase{"revocation_source_too_slow", R"({"pin":"2468","revocationDelayMs":600000})",
                  "CERTIFICATE_CHAIN_NOT_VALID", 0x80092013, nullptr, 0},
        FaultCase{"revoked", R"({"chain":"revoked"})", "CERTIFICATE_CHAIN_NOT_VALID", 0x80092010,
                  nullptr, 0},
        FaultCase{"untrusted", R"({"chain":"untrusted"})", "CERTIFICATE_CHAIN_NOT_VALID",
                  0x800B0109, nullptr, 0},
        FaultCase{"revocation_offline", R"({"chain":"offline"})", "CERTIFICATE_CHAIN_NOT_VALID",
                  0x80092013, nullptr, 0},
        FaultCase{"card_removed", R"({"pin":"2468","signError":2148532329})", "SIGNATURE_FAILED",
                  0x80100069, nullptr, 0},
        FaultCase{"corrupt_signature", R"({"pin":"2468","signature":"corrupt"})", nullptr, 0,
                  "CMS_SIGNATURE_INVALID", 0x80090006}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Signing, ChainWithoutTheIssuerIsNotValid) {
    TempDir directory;
    const auto store = makeStore(directory.path() / "store", "gost256");
    // Takes away the issuer's certificate while the signer's certificate and key stay, so only the
    // building of the chain can fail.
    fs::remove_all(store / "roots");
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    Call call;
    call.thumbprint = thumb("gost256");
    call.sign();
    EXPECT_EQ(call.code, "CERTIFICATE_CHAIN_NOT_VALID");
    EXPECT_EQ(call.native, 0x800B010Au); // CERT_E_CHAINING
}

// A certificate issued by an intermediate CA: the chain goes through it, and its revocation is
// checked as the end certificate's is (only the root's is not).
TEST_F(Signing, ChainThroughAnIntermediateAndItsRevocation) {
    // The settings belong to the intermediate and not to the signer, whose own state is good in
    // each case.
    struct Case {
        const char* name;
        const char* intermediateSettings;
        const char* code; // null: signs
        uint32_t native;
    };
    for (const auto& [name, settings, code, native] : {
             Case{"issuer in good standing", nullptr, nullptr, 0},
             Case{"revoked issuer", R"({"chain":"revoked"})", "CERTIFICATE_CHAIN_NOT_VALID",
                  0x80092010},
             Case{"issuer's revocation source offline", R"({"chain":"offline"})",
                  "CERTIFICATE_CHAIN_NOT_VALID", 0x80092013},
         }) {
        SCOPED_TRACE(name);
        TempDir directory;
        const auto store = directory.path() / "chain";
        // Works on a copy, because a settings file is added to it below.
        fs::copy(fixtures / "chain", store, fs::copy_options::recursive);
        if (settings != nullptr) {
            // The temporary stream is closed at the end of the statement, so the settings are on
            // disk before signing reads them.
            std::ofstream(store / "intermediate.json") << settings;
        }
        ::setenv("SOFTCSP_STORE", store.c_str(), 1);
        Call call;
        call.thumbprint = thumb("viaintermediate", store);
        call.sign();
        if (code == nullptr) {
            // Must stop here on a failure, as there would be no signature for the verification.
            ASSERT_EQ(call.result, 1) << call.code << " " << std::hex << call.native;
            EXPECT_EQ(kst_crypto_verify(call.document.data(), call.document.size(),
                                        call.signature.data(), call.signature.size(),
                                        call.thumbprint.c_str()),
                      1)
                << kst_crypto_error();
        } else {
            EXPECT_EQ(call.result, 0);
            EXPECT_EQ(call.code, code);
            EXPECT_EQ(call.native, native) << std::hex << call.native;
        }
    }
}

// The bridge's verify judges the signature and the signer, not the profile: a signing time, which
// BESProfile refuses, passes here.
TEST_F(Signing, ProfileBreakingSignatureStillVerifies) {
    TempDir directory;
    const auto store =
        makeStore(directory.path() / "store", "gost256", R"({"signature":"signingTime"})");
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    Call call;
    call.thumbprint = thumb("gost256");
    call.sign();
    ASSERT_EQ(call.result, 1) << call.code;
    // From the inside out: the [0] wrapper of the outer element, SignedData, its fifth part with
    // the signers, and the first signer.
    const auto signerInfo = children(children(children(children(call.signature)[1])[0])[4])[0];
    // The three attributes of a normal signature and the added signing time; this proves that the
    // switch took effect before the verdict is checked.
    EXPECT_EQ(children(children(signerInfo)[3]).size(), 4u);
    EXPECT_EQ(kst_crypto_verify(call.document.data(), call.document.size(), call.signature.data(),
                                call.signature.size(), call.thumbprint.c_str()),
              1);
}

// --- verification -----------------------------------------------------------------------------

struct VerifyCase {
    const char* name;
    // Receives copies of a good triple and spoils one of the three.
    std::function<void(Bytes& document, Bytes& signature, std::string& thumbprint)> change;
    const char* code;
    uint32_t native;
};

void PrintTo(const VerifyCase& value, std::ostream* out) {
    *out << value.name;
}

class VerifyFailures : public Signing, public testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyFailures, FailWithTheirCode) {
    // Signed once, when the first case runs, and shared by the rest. The initialiser runs inside
    // the test body, after SetUp has chosen the CSP, which a namespace-level constant would not
    // do.
    static Call call = [] {
        Call made;
        made.thumbprint = thumbprintOf(fixtures / "store/gost512.cer");
        made.sign();
        return made;
    }();
    // If the one signing failed, each case stops here instead of taking the refusal of an empty
    // signature for its own.
    ASSERT_EQ(call.result, 1);
    // Changes go to copies, since the shared call must stay valid for the next case.
    Bytes document = call.document;
    Bytes signature = call.signature;
    std::string thumbprint = call.thumbprint;
    GetParam().change(document, signature, thumbprint);
    // A cleared vector may keep a non-null pointer, so null is passed explicitly for an empty
    // input.
    EXPECT_EQ(kst_crypto_verify(document.empty() ? nullptr : document.data(), document.size(),
                                signature.empty() ? nullptr : signature.data(), signature.size(),
                                thumbprint.c_str()),
              0);
    EXPECT_STREQ(kst_crypto_error(), GetParam().code);
    EXPECT_EQ(kst_crypto_native_error(), GetParam().native)
        << std::hex << kst_crypto_native_error();
}

// The size limits give CMS_FORMAT_INVALID with native 0; 2'097'153 is 2 × 1'048'576 + 1. Forty
// bytes of 0x30 are within the limits, so they reach the CSP, which refuses them with a code of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFailures,
    testing::Values(VerifyCase{"no_signature", [](Bytes&, Bytes& s, std::string&) { s.clear(); },
                               "CMS_FORMAT_INVALID", 0},
                    VerifyCase{"no_document", [](Bytes& d, Bytes&, std::string&) { d.clear(); },
                               "CMS_FORMAT_INVALID", 0},
                    VerifyCase{"document_over_8_MiB",
                               [](Bytes& d, Bytes&, std::string&) { d.resize(8'388'609); },
                               "CMS_FORMAT_INVALID", 0},
                    VerifyCase{"signature_over_2_MiB",
                               [](Bytes&, Bytes& s, std::string&) { s.resize(2'097'153); },
                               "CMS_FORMAT_INVALID", 0},
                    VerifyCase{"document_differs_in_one_byte",
                               [](Bytes& d, Bytes&, std::string&) { d[10] ^= 1; },
                               "CMS_SIGNATURE_INVALID", 0x80091007},
                    VerifyCase{"not_a_signature",
                               [](Bytes&, Bytes& s, std::string&) { s = Bytes(40, 0x30); },
                               "CMS_SIGNATURE_INVALID", 0x8009310B},
                    VerifyCase{"lower_case_thumbprint",
                               [](Bytes&, Bytes&, std::string& t) {
                                   // The same certificate written in other letters counts as a
                                   // mismatch, so callers must pass the thumbprint exactly as
                                   // listed.
                                   std::transform(t.begin(), t.end(), t.begin(), [](char c) {
                                       return static_cast<char>(std::tolower(c));
                                   });
                               },
                               "SIGNER_MISMATCH", 0},
                    VerifyCase{"another_signer",
                               [](Bytes&, Bytes&, std::string& t) {
                                   // The signature itself stays good and was made with gost512;
                                   // only the expected signer is another one, so no native code
                                   // accompanies the refusal.
                                   t = thumbprintOf(fixtures / "store/gost256.cer");
                               },
                               "SIGNER_MISMATCH", 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
