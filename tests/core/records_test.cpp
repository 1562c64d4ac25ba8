#include <gtest/gtest.h>

#include <functional>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "core/random.hpp"
#include "core/records.hpp"
#include "tests/support/failure_code.hpp"

using namespace kesto;

using kesto::testing::codeOf;

namespace {

const std::string thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

Connection validConnection() {
    Connection c;
    c.id = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    c.token = newCredential();
    c.certificate = CertificateInfo{thumbprint, "Иванов Иван", base64Encode(Bytes{0x30, 0x00}),
                                    dateFromReference(1000.5), dateFromReference(2000.25)};
    c.pin = "12345678";
    c.journalKey = Bytes(32, 7);
    c.accountLabel = "+79123456789";
    c.autoStart = true;
    return c;
}

TEST(ConnectionTest, ValidateAppliesEachRule) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"valid", [](Connection&) {}, true},
        {"short token", [](Connection& c) { c.token.pop_back(); }, false},
        {"token with plus", [](Connection& c) { c.token[0] = '+'; }, false},
        {"lower-case thumbprint",
         [](Connection& c) {
             c.certificate.thumbprint = "0123456789abcdef0123456789abcdef01234567";
         },
         false},
        {"39-digit thumbprint", [](Connection& c) { c.certificate.thumbprint.pop_back(); }, false},
        {"empty certificate", [](Connection& c) { c.certificate.certificate = ""; }, false},
        {"certificate with line break", [](Connection& c) { c.certificate.certificate = "MAA=\n"; },
         false},
        {"31-byte key", [](Connection& c) { c.journalKey.resize(31); }, false},
        {"33-byte key", [](Connection& c) { c.journalKey.resize(33); }, false},
        {"256-byte PIN", [](Connection& c) { c.pin = std::string(256, 'a'); }, true},
        {"257-byte PIN", [](Connection& c) { c.pin = std::string(257, 'a'); }, false},
        {"258-byte Cyrillic PIN",
         [](Connection& c) {
             c.pin.clear();
             for (int i = 0; i < 129; ++i) {
                 c.pin += "ж";
             }
         },
         false},
        {"empty PIN", [](Connection& c) { c.pin.clear(); }, false},
        {"PIN with zero byte",
         [](Connection& c) {
             c.pin = std::string("12\0"
                                 "34",
                                 5);
         },
         false},
    };
    for (const auto& c : cases) {
        auto connection = validConnection();
        c.change(connection);
        EXPECT_EQ(codeOf([&] { connection.validate(); }),
                  c.valid ? "no SignerFailure" : "SAVED_CONNECTION_INVALID")
            << c.name;
    }
}

TEST(ConnectionTest, LocalFormOmitsAbsentOptionalsAndReadsBackEqual) {
    auto connection = validConnection();
    const auto json = toJSON(connection);
    EXPECT_FALSE(json.contains("enrollment"));
    EXPECT_FALSE(json.contains("pauseReason"));
    EXPECT_EQ(json["id"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_DOUBLE_EQ(json["certificate"]["validFrom"].get<double>(), 1000.5);
    EXPECT_EQ(fromJSON<Connection>(parseJSON(json.dump()), JsonForm::local), connection);

    connection.enrollment = Enrollment{"code", "Мой Mac"};
    connection.paused = true;
    connection.pauseReason = "SIGNING_PAUSED";
    EXPECT_EQ(fromJSON<Connection>(parseJSON(toJSON(connection).dump()), JsonForm::local),
              connection);

    const auto plain = validConnection();
    auto withNulls = toJSON(plain);
    withNulls["enrollment"] = nullptr;
    withNulls["pauseReason"] = nullptr;
    withNulls["id"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    withNulls["unknown"] = 1;
    EXPECT_EQ(fromJSON<Connection>(withNulls, JsonForm::local), plain);
}

// A short PIN lives inside the object itself, where its bytes can be looked at after it went;
// so does one left behind by a move.
TEST(ConnectionTest, ItsPINIsWipedWhenItGoesAndAMoveLeavesNoneBehind) {
    const std::string pin = "7#5@3!";
    alignas(Connection) unsigned char first[sizeof(Connection)];
    alignas(Connection) unsigned char second[sizeof(Connection)];
    auto* connection = new (first) Connection(validConnection());
    connection->pin = pin;
    auto* moved = new (second) Connection(std::move(*connection));
    EXPECT_EQ(moved->pin, pin);
    connection->~Connection();
    moved->~Connection();
    for (const auto* storage : {first, second}) {
        const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof(Connection));
        EXPECT_EQ(bytes.find(pin), std::string_view::npos);
    }
}

TEST(RecordsTest, DecodingErrorsForMissingKeysAndWrongTypes) {
    const auto good = toJSON(validConnection());
    const std::function<void(Json&)> breaks[] = {
        [](Json& j) { j.erase("token"); },
        [](Json& j) { j["autoStart"] = "true"; },
        [](Json& j) { j["id"] = "not-a-uuid"; },
        [](Json& j) { j["journalKey"] = "AAAA AAA="; },
        [](Json& j) { j["certificate"]["validTo"] = "2025-01-02T03:04:05Z"; },
        [](Json& j) { j["certificate"] = nullptr; },
        [](Json& j) { j["pin"] = 1234; },
        [](Json& j) { j["paused"] = "false"; },
    };
    for (const auto& change : breaks) {
        auto json = good;
        change(json);
        EXPECT_THROW((void)fromJSON<Connection>(json, JsonForm::local), DecodingError) << json;
    }
    EXPECT_THROW((void)parseJSON("{"), DecodingError);
    // A record that does not say whether it is paused is never an active connection.
    for (const bool asNull : {false, true}) {
        auto json = good;
        asNull ? (void)(json["paused"] = nullptr) : (void)json.erase("paused");
        EXPECT_EQ(codeOf([&] { (void)fromJSON<Connection>(json, JsonForm::local); }),
                  "SAVED_CONNECTION_INVALID");
    }
}

TEST(RecordsTest, ParsingBoundsTheNesting) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_EQ(parseJSON(nested(maximumJSONDepth)).dump(), nested(maximumJSONDepth));
    EXPECT_THROW((void)parseJSON(nested(maximumJSONDepth + 1)), DecodingError);
    EXPECT_THROW((void)parseJSON(nested(100'000)), DecodingError);
    EXPECT_THROW((void)parseJSON(R"({"a":{"b":)" + nested(100'000) + "}}"), DecodingError);
    // Text values arrive whole, escapes included.
    EXPECT_EQ(parseJSON(R"({"k":"a\"\u0436","n":[1,-2,2.5,null,true]})"),
              (Json{{"k", "a\"ж"}, {"n", {1, -2, 2.5, nullptr, true}}}));
}

TEST(DecodeJSONTest, ServiceDatesAreInternetDateTimes) {
    const auto job = [](const std::string& date) {
        return R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","lease":"l","xml":"","sha256":"",)"
               R"("thumbprint":"t","expiresAt":)" +
               date + "}";
    };
    EXPECT_NEAR(unixSeconds(decodeJSON<SigningJob>(job(R"("2025-01-02T03:04:05Z")")).expiresAt),
                1735787045.0, 1e-6);
    EXPECT_NEAR(unixSeconds(decodeJSON<SigningJob>(job(R"("2025-01-02T03:04:05.5Z")")).expiresAt),
                1735787045.5, 1e-6);
    for (const char* bad : {R"("2025-01-02 03:04:05Z")", R"("2025-01-02T03:04:05")"}) {
        EXPECT_EQ(codeOf([&] { (void)decodeJSON<SigningJob>(job(bad)); }), "RESPONSE_FORMAT");
    }
    EXPECT_THROW((void)decodeJSON<SigningJob>(job("1735787045")), DecodingError);

    const auto status = decodeJSON<DeviceStatus>(
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Mac","thumbprint":"ab",)"
        R"("online":true,"paused":false,"platform":null})");
    EXPECT_TRUE(status.online);
    EXPECT_FALSE(status.platform);
}

TEST(SigningJobTest, BytesChecksEveryRule) {
    const auto connection = validConnection();
    const auto at = dateFromUnix(1'800'000'000);
    const Bytes document{'<', 'x', '/', '>'};
    const auto goodJob = [&] {
        return SigningJob{Uuid::random(),   newCredential(), base64Encode(document),
                          digest(document), thumbprint,      at + std::chrono::seconds(1)};
    };
    struct Case {
        const char* name;
        std::function<void(SigningJob&)> change;
        bool accepted;
    };
    const Bytes big(maximumDocumentSize, 'a');
    const Bytes tooBig(maximumDocumentSize + 1, 'a');
    const Case cases[] = {
        {"valid", [](SigningJob&) {}, true},
        {"lower-case thumbprint",
         [](SigningJob& j) {
             std::transform(j.thumbprint.begin(), j.thumbprint.end(), j.thumbprint.begin(),
                            ::tolower);
         },
         true},
        {"expires now", [&](SigningJob& j) { j.expiresAt = at; }, false},
        {"bad lease", [](SigningJob& j) { j.lease = "short"; }, false},
        {"other thumbprint", [](SigningJob& j) { j.thumbprint[0] = 'F'; }, false},
        {"upper-case hash",
         [](SigningJob& j) {
             std::transform(j.sha256.begin(), j.sha256.end(), j.sha256.begin(), ::toupper);
         },
         false},
        {"wrong hash", [](SigningJob& j) { j.sha256[0] = j.sha256[0] == '0' ? '1' : '0'; }, false},
        {"line break in Base64", [](SigningJob& j) { j.xml.insert(4, "\n"); }, false},
        {"empty document",
         [](SigningJob& j) {
             j.xml = "";
             j.sha256 = digest(Bytes{});
         },
         false},
        {"8 MiB document",
         [&](SigningJob& j) {
             j.xml = base64Encode(big);
             j.sha256 = digest(big);
         },
         true},
        {"8 MiB + 1 document",
         [&](SigningJob& j) {
             j.xml = base64Encode(tooBig);
             j.sha256 = digest(tooBig);
         },
         false},
    };
    for (const auto& c : cases) {
        auto job = goodJob();
        c.change(job);
        EXPECT_EQ(codeOf([&] { (void)job.bytes(connection, at); }),
                  c.accepted ? "no SignerFailure" : "DOCUMENT_HASH_MISMATCH")
            << c.name;
    }
    EXPECT_EQ(goodJob().bytes(connection, at), document);
}

TEST(SigningResultTest, SignatureOnlyWhenPresent) {
    const SigningResult failed{Uuid::random(), newCredential(), true, std::nullopt};
    EXPECT_FALSE(toJSON(failed).contains("signature"));
    EXPECT_EQ(fromJSON<SigningResult>(toJSON(failed), JsonForm::local), failed);
    const SigningResult signedResult{Uuid::random(), newCredential(), false, "MAA="};
    EXPECT_EQ(fromJSON<SigningResult>(toJSON(signedResult), JsonForm::local), signedResult);
    EXPECT_EQ(toJSON(signedResult, JsonForm::service)["jobId"], signedResult.jobId.lower());
}

} // namespace
