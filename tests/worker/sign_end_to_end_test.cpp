// Real GOST signatures from the soft CSP through the real worker executable, checked by the
// openssl command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "tests/support/trusted_folder.hpp"
#include "tests/worker/cms_support.hpp"
#include "worker/bes_profile.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/native_signer.hpp"

extern char** environ;

using namespace kesto;
using namespace kesto::testing;
namespace fs = std::filesystem;

namespace {

const std::string pin = "12345678";

CertificateInfo certificateInfo(const Bytes& der) {
    const auto hash = sha1(der.data(), der.size());
    return CertificateInfo{.thumbprint = toHex(hash.data(), hash.size(), true),
                           .subject = "test",
                           .certificate = base64Encode(der)};
}

Bytes storeCertificate(const std::string& name) {
    return readFile(fixtures() / "store" / (name + ".cer"));
}

// Runs `kesto-signer --crypto` with the request on standard input; returns its reply.
CryptoReply runWorker(const fs::path& directory, const Json& request) {
    const auto input = directory / "request.json";
    const auto output = directory / "reply.json";
    const auto text = request.dump();
    writeFile(input, Bytes(text.begin(), text.end()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program = KESTO_SIGNER_PATH;
    std::string flag = "--crypto";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const auto reply = readFile(output);
    return decodeReply(std::string(reply.begin(), reply.end()));
}

void expectOpensslAccepts(const fs::path& directory, const Bytes& document,
                          const Bytes& signature) {
    writeFile(directory / "document", document);
    writeFile(directory / "signature.der", signature);
    shell("openssl cms -verify -engine gost -binary -inform DER -in '" +
          (directory / "signature.der").string() + "' -content '" +
          (directory / "document").string() + "' -CAfile '" +
          (fixtures() / "ca" / "ca.pem").string() + "' -purpose any -out /dev/null");
}

class SignEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("sign-e2e-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        useStore("store");
        // Every call the token would have to ask the user about is logged: none may be made.
        ::setenv("SOFTCSP_PROMPT_LOG", (directory_ / "prompts.log").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SOFTCSP_PROMPT_LOG");
        EXPECT_FALSE(fs::exists(directory_ / "prompts.log"));
        fs::remove_all(directory_);
    }

    static void useStore(const std::string& name) {
        ::setenv("SOFTCSP_STORE", (fixtures() / name).c_str(), 1);
    }

    fs::path directory_;
    NativeSigner signer_{KESTO_SIGNER_PATH};
};

class SignEveryKey : public SignEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(SignEveryKey, SignatureIsAcceptedByOpenssl) {
    useStore("single-" + GetParam());
    const auto der = storeCertificate("gost" + GetParam());
    Bytes document(4096);
    for (std::size_t i = 0; i < document.size(); ++i) {
        document[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto certificate = certificateInfo(der);

    const auto reply = runWorker(directory_, Json{{"action", "sign"},
                                                  {"xml", base64Encode(document)},
                                                  {"sha256", digest(document)},
                                                  {"thumbprint", certificate.thumbprint},
                                                  {"pin", pin},
                                                  {"certificate", certificate.certificate}});
    ASSERT_TRUE(reply.ok) << reply.code.value_or("") << " " << reply.native.value_or("");
    const auto direct = base64Decode(reply.signature.value());
    ASSERT_TRUE(direct);
    expectOpensslAccepts(directory_, document, *direct);

    const auto viaClient = base64Decode(signer_.sign(document, certificate, pin, {}));
    ASSERT_TRUE(viaClient);
    expectOpensslAccepts(directory_, document, *viaClient);
    EXPECT_NO_THROW(BESProfile::verify(*viaClient, der));
}

INSTANTIATE_TEST_SUITE_P(Keys, SignEveryKey, ::testing::Values("256", "512", "2001"));

// The CSP as a vendor ships it (a helper found through $ORIGIN), writing to standard output and
// standard error and taking a minute to unload: the reply stays clean, and the signature is
// delivered without waiting for the unload (the worker's time limit is shorter).
TEST_F(SignEndToEnd, NoisyLibraryThatUnloadsSlowlyStillDelivers) {
    useStore("single-256");
    const fs::path single = std::getenv("KESTO_CSP_LIBRARY");
    // Loaded by its path in the end, so no folder above it may be open to others.
    const kesto::testing::TrustedFolder split(single.parent_path() / "split");
    if (split.path() != single.parent_path() / "split") {
        fs::create_directories(split.path());
        for (const char* name : {"libcapi20.so", "libsoftcsp-runtime.so"}) {
            fs::copy_file(single.parent_path() / "split" / name, split.path() / name);
        }
    }
    ::setenv("KESTO_CSP_LIBRARY", (split.path() / "libcapi20.so").c_str(), 1);
    const auto der = storeCertificate("gost256");
    const auto certificate = certificateInfo(der);
    const Bytes document{'<', 'n', 'o', 'i', 's', 'e', '/', '>'};

    ::setenv("SOFTCSP_NOISY", "1", 1);
    const auto reply = runWorker(directory_, Json{{"action", "sign"},
                                                  {"xml", base64Encode(document)},
                                                  {"sha256", digest(document)},
                                                  {"thumbprint", certificate.thumbprint},
                                                  {"pin", pin},
                                                  {"certificate", certificate.certificate}});
    EXPECT_TRUE(reply.ok) << reply.code.value_or("") << " " << reply.native.value_or("");

    ::setenv("SOFTCSP_NOISY", "60000", 1);
    std::string signature;
    EXPECT_NO_THROW(signature = signer_.sign(document, certificate, pin, {}));
    ::unsetenv("SOFTCSP_NOISY");
    ::setenv("KESTO_CSP_LIBRARY", single.c_str(), 1);
    const auto decoded = base64Decode(signature);
    ASSERT_TRUE(decoded);
    expectOpensslAccepts(directory_, document, *decoded);
}

struct RefusalCase {
    const char* name;
    std::function<Json(Json)> change;
    const char* code;
    const char* native;             // nullptr: any native code; "": none
    const char* settings = nullptr; // the soft CSP's switches for the signing key
    const char* message = nullptr;  // a part of the message the user is shown
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

Json withCertificate(Json request, const std::string& name) {
    const auto info = certificateInfo(storeCertificate(name));
    request["certificate"] = info.certificate;
    request["thumbprint"] = info.thumbprint;
    return request;
}

const std::vector<RefusalCase> refusals{
    {"wrong PIN",
     [](Json r) {
         r["pin"] = "87654321";
         return r;
     },
     "TOKEN_PIN_REJECTED", nullptr},
    {"empty PIN",
     [](Json r) {
         r["pin"] = "";
         return r;
     },
     "INVALID_PIN_FORMAT", "0x00000000"},
    {"empty document",
     [](Json r) {
         r["xml"] = "";
         r["sha256"] = digest(Bytes{});
         return r;
     },
     "DOCUMENT_HASH_MISMATCH", "0x00000000"},
    {"certificate absent from the store",
     [](Json r) { return withCertificate(std::move(r), "gost512"); }, "CERTIFICATE_NOT_AVAILABLE",
     nullptr},
    // The worker's own checks of what the token made.
    {"token adds a signing time", [](Json r) { return r; }, "CADES_BES_PROFILE_INVALID", "",
     R"({"pin":"12345678","signature":"signingTime"})"},
    {"corrupted signature value", [](Json r) { return r; }, "CMS_SIGNATURE_INVALID", "0x80090006",
     R"({"pin":"12345678","signature":"corrupt"})", "не прошли проверку"},
    // The token's own answers, with the native code the user's support needs.
    {"token takes only the signature key's PIN", [](Json r) { return r; }, "TOKEN_PIN_REJECTED",
     "0x8009000A", R"({"pinParameter":33})", "Проверьте сертификат и PIN"},
    {"wrong PIN found when the key is used",
     [](Json r) {
         r["pin"] = "87654321";
         return r;
     },
     "SIGNATURE_FAILED", "0x8010006B", R"({"pinCheck":"use"})", "Не подбирайте PIN"},
    {"token removed while signing", [](Json r) { return r; }, "SIGNATURE_FAILED", "0x80100069",
     R"({"signError":2148532329})", "Автоматического повтора нет"},
    {"revoked certificate", [](Json r) { return r; }, "CERTIFICATE_CHAIN_NOT_VALID", "0x80092010",
     R"({"chain":"revoked"})"},
    {"key container absent", [](Json r) { return r; }, "PRIVATE_KEY_UNAVAILABLE", "0x80090016",
     R"({"keyMissing":true})", "Проверьте сертификат и PIN"},
};

class SignRefusals : public SignEndToEnd, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignRefusals, ComeBackWithTheCSPCode) {
    useStore("single-256");
    if (GetParam().settings != nullptr) {
        // The single key's store with the switches beside its certificate.
        const auto store = directory_ / "switched-store";
        fs::copy(fixtures() / "single-256", store, fs::copy_options::recursive);
        for (const auto& entry : fs::directory_iterator(store)) {
            if (entry.path().extension() == ".cer") {
                const std::string text = GetParam().settings;
                auto settings = entry.path();
                writeFile(settings.replace_extension(".json"), Bytes(text.begin(), text.end()));
            }
        }
        ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    }
    const Bytes document{'<', 'd', '/', '>'};
    const auto certificate = certificateInfo(storeCertificate("gost256"));
    const auto request = GetParam().change(Json{{"action", "sign"},
                                                {"xml", base64Encode(document)},
                                                {"sha256", digest(document)},
                                                {"thumbprint", certificate.thumbprint},
                                                {"pin", pin},
                                                {"certificate", certificate.certificate}});
    const auto reply = runWorker(directory_, request);
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.signature);
    EXPECT_EQ(reply.code, GetParam().code);
    if (GetParam().message != nullptr) {
        EXPECT_NE(messageForCode(reply.code.value_or("")).find(GetParam().message),
                  std::string::npos);
    }
    if (GetParam().native != nullptr && *GetParam().native == 0) {
        EXPECT_FALSE(reply.native) << "the worker's own profile check has no CSP code";
        return;
    }
    ASSERT_TRUE(reply.native);
    if (GetParam().native != nullptr) {
        EXPECT_EQ(reply.native, GetParam().native);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignRefusals, ::testing::ValuesIn(refusals), [](const auto& info) {
    std::string name = info.param.name;
    for (auto& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

// Variants of a real soft CSP signature: the profile check refuses each, in the worker's
// check and in the application's (a stand-in worker hands the variant to NativeSigner).
struct Variant {
    const char* name;
    const char* key;
    std::function<void(CmsParts&)> change;
};

void PrintTo(const Variant& v, std::ostream* out) {
    *out << v.name;
}

const std::vector<Variant> variants{
    {"signing time", "256",
     [](CmsParts& p) {
         p.signers.at(0).signedAttributes.push_back(attribute(
             signingTimeHex,
             tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})));
     }},
    {"CRL set", "256", [](CmsParts& p) { p.crls = std::vector<Bytes>{tlv(0x30, hex("0500"))}; }},
    {"unsigned attributes", "256",
     [](CmsParts& p) {
         p.signers.at(0).unsignedAttributes =
             std::vector<Bytes>{attribute(contentTypeHex, hex(dataTypeHex))};
     }},
    {"two signers", "256", [](CmsParts& p) { p.signers.push_back(p.signers.at(0)); }},
    {"embedded content", "256",
     [](CmsParts& p) {
         p.encapsulated = tlv(0x30, join({hex(dataTypeHex), tlv(0xA0, tlv(0x04, hex("41")))}));
     }},
    {"changed certificate byte", "2001",
     [](CmsParts& p) { p.certificates->at(0).at(p.certificates->at(0).size() - 3) ^= 0x01; }},
    {"64-byte signature value for a 512-bit key", "512",
     [](CmsParts& p) {
         const auto value = DERNode::parse(p.signers.at(0).signature).content;
         p.signers.at(0).signature = tlv(0x04, Bytes(value.begin(), value.begin() + 64));
     }},
};

class RealSignatureVariants : public SignEndToEnd, public ::testing::WithParamInterface<Variant> {};

TEST_P(RealSignatureVariants, AreRefused) {
    const auto& variant = GetParam();
    useStore(std::string("single-") + variant.key);
    const auto der = storeCertificate(std::string("gost") + variant.key);
    const auto certificate = certificateInfo(der);
    const Bytes document{'<', 'd', 'o', 'c', '/', '>'};
    const auto real = base64Decode(signer_.sign(document, certificate, pin, {})).value();
    auto parts = decompose(real);
    ASSERT_EQ(assemble(parts), real);
    variant.change(parts);
    const auto changed = assemble(parts);

    try {
        BESProfile::verify(changed, der);
        ADD_FAILURE() << "accepted by the worker's check";
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "CADES_BES_PROFILE_INVALID");
    }

    writeFile(directory_ / "canned.der", changed);
    ::setenv("KESTO_FAKE_WORKER_REPLY", (directory_ / "canned.der").c_str(), 1);
    const auto canned = directory_ / "fake-worker-canned";
    fs::create_symlink(KESTO_FAKE_WORKER_PATH, canned);
    NativeSigner fake(canned);
    try {
        (void)fake.sign(document, certificate, pin, {});
        ADD_FAILURE() << "accepted by the application's check";
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "CADES_BES_PROFILE_INVALID");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealSignatureVariants, ::testing::ValuesIn(variants),
                         [](const auto& info) {
                             return kesto::testing::caseName(info.param.name);
                         });

} // namespace
