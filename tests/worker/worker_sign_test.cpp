#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "worker/crypto_worker.hpp"

using namespace kesto;

namespace {

const Bytes document{'<', 'd', 'o', 'c', '/', '>'};

std::string thumbprintOf(const Bytes& certificate) {
    const auto hash = sha1(certificate.data(), certificate.size());
    return toHex(hash.data(), hash.size(), true);
}

// A request whose members agree with each other; the certificate need not be in any store.
Json request(const Bytes& certificate = Bytes{0x30, 0x03, 0x02, 0x01, 0x01}) {
    return Json{{"action", "sign"},           {"xml", base64Encode(document)},
                {"sha256", digest(document)}, {"thumbprint", thumbprintOf(certificate)},
                {"pin", "12345678"},          {"certificate", base64Encode(certificate)}};
}

// Signs through the worker's own reader of the request text.
Bytes signText(const Json& request) {
    const auto text = request.dump();
    return CryptoWorker::sign(CryptoWorker::parseRequest(Bytes(text.begin(), text.end())));
}

struct FieldCase {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;
};

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

const std::vector<FieldCase> fieldCases{
    {"document missing", [](Json& r) { r.erase("xml"); }, "DOCUMENT_HASH_MISMATCH"},
    {"document not text", [](Json& r) { r["xml"] = 5; }, "DOCUMENT_HASH_MISMATCH"},
    {"document with a line break", [](Json& r) { r["xml"] = "PGRv\nYy8+"; },
     "DOCUMENT_HASH_MISMATCH"},
    {"digest upper-case", [](Json& r) { r["sha256"] = upper(digest(document)); },
     "DOCUMENT_HASH_MISMATCH"},
    {"digest of another document", [](Json& r) { r["sha256"] = digest(Bytes{'x'}); },
     "DOCUMENT_HASH_MISMATCH"},
    {"digest missing", [](Json& r) { r.erase("sha256"); }, "DOCUMENT_HASH_MISMATCH"},
    {"thumbprint missing", [](Json& r) { r.erase("thumbprint"); }, "DOCUMENT_HASH_MISMATCH"},
    {"pin not text", [](Json& r) { r["pin"] = 12345678; }, "DOCUMENT_HASH_MISMATCH"},
    {"certificate empty",
     [](Json& r) {
         r["certificate"] = "";
         r["thumbprint"] = thumbprintOf({});
     },
     "DOCUMENT_HASH_MISMATCH"},
    {"certificate over 65536 bytes",
     [](Json& r) {
         const Bytes large(65'537, 0x30);
         r["certificate"] = base64Encode(large);
         r["thumbprint"] = thumbprintOf(large);
     },
     "DOCUMENT_HASH_MISMATCH"},
    {"certificate not Base64", [](Json& r) { r["certificate"] = "MAMCAQE"; },
     "DOCUMENT_HASH_MISMATCH"},
    {"thumbprint lower-case",
     [](Json& r) { r["thumbprint"] = lower(r["thumbprint"].get<std::string>()); },
     "SIGNER_MISMATCH"},
    {"thumbprint of another certificate",
     [](Json& r) {
         r["thumbprint"] = thumbprintOf(Bytes{0x30, 0x00});
     },
     "SIGNER_MISMATCH"},
};

class WorkerSignFields : public ::testing::TestWithParam<FieldCase> {};

void PrintTo(const FieldCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(WorkerSignFields, AreCheckedBeforeTheCSP) {
    auto r = request();
    GetParam().change(r);
    try {
        (void)signText(r);
        FAIL() << "signed";
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), GetParam().code);
        EXPECT_FALSE(failure.native()) << "the CSP was reached";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerSignFields, ::testing::ValuesIn(fieldCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (auto& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A certificate of exactly 65,536 bytes passes the field checks: what refuses it is the CSP,
// whose failures always carry a native code.
TEST(WorkerSign, LargestCertificateReachesTheCSP) {
    const Bytes largest(65'536, 0x30);
    try {
        (void)signText(request(largest));
        FAIL() << "signed";
    } catch (const SignerFailure& failure) {
        EXPECT_NE(failure.code(), "DOCUMENT_HASH_MISMATCH");
        EXPECT_NE(failure.code(), "SIGNER_MISMATCH");
        EXPECT_TRUE(failure.native());
    }
}

// The members the library's parser would give for the request.
struct Expected {
    std::optional<std::string> action, sha256, thumbprint, pin;
    std::optional<Bytes> xml, certificate;
};

Expected expectedFrom(const Json& json) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    const auto decoded = [&](const char* key) -> std::optional<Bytes> {
        const auto value = text(key);
        return value ? base64Decode(*value) : std::nullopt;
    };
    return {text("action"), text("sha256"), text("thumbprint"),
            text("pin"),    decoded("xml"), decoded("certificate")};
}

// The worker's own reader must accept and refuse exactly what the library's parser does, and
// take the same members.
TEST(WorkerRequest, ReadsLikeTheLibrary) {
    for (const std::string text : {
             R"({"action":"sign","xml":"PGRvYy8+","n":[1,-2,3.5e-3,true,null,{"a":[[]]}]})",
             R"({"a":1,"a":2,"b":{"c":{"d":"\u0416\n"}}})",
             R"([{"x":[{}]},[]])",
             R"(  {"pin" : "12345678"}  )",
             R"({"\u00e9":"é","p\u0069n":"\ud83d\ude00\u0000\"","thumbprint":5})",
             R"({"xml":"bad","xml":"PGRv\u0059y8+","certificate":"MAMCAQE=","certificate":7})",
             R"({"xml":"PGRvYy8","certificate":"MA==","sha256":"","action":null})",
             R"({"xml":"PGRvYy9=","certificate":"PGRvYy8+\/A=="})",
             R"({"xml":"","certificate":"PG=v","action":"certificates"})",
         }) {
        const Bytes bytes(text.begin(), text.end());
        const auto json = Json::parse(text);
        if (!json.is_object()) {
            EXPECT_THROW((void)CryptoWorker::parseRequest(bytes), SignerFailure) << text;
            continue;
        }
        const auto read = CryptoWorker::parseRequest(bytes);
        const auto expected = expectedFrom(json);
        EXPECT_EQ(read.action, expected.action) << text;
        EXPECT_EQ(read.sha256, expected.sha256) << text;
        EXPECT_EQ(read.thumbprint, expected.thumbprint) << text;
        EXPECT_EQ(read.pin, expected.pin) << text;
        EXPECT_EQ(read.xml, expected.xml) << text;
        EXPECT_EQ(read.certificate, expected.certificate) << text;
    }
    for (const std::string& text : std::initializer_list<std::string>{
             "", "5", "\"x\"", "{", R"({"a":1} x)", "{\"a\":\"\xff\"}", R"({"a":01})", "null",
             R"({"a":1e400})", R"({"a":"\ud800"})", R"({"a":"\udc00\ud800"})", "{\"a\":\"\x01\"}",
             "{\"xml\":\"\xed\xa0\x80\"}", R"({"a":[1,]})", R"({"a":tru})", R"({"a":-})",
             std::string(65, '[') + std::string(65, ']'), "\xef\xbb\xbf{}",
             std::string("{}\0x", 4)}) {
        EXPECT_THROW((void)CryptoWorker::parseRequest(Bytes(text.begin(), text.end())),
                     DecodingError)
            << text;
    }
    const auto deepest = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_NO_THROW((void)CryptoWorker::parseRequest(Bytes(deepest.begin(), deepest.end())));
}

} // namespace
