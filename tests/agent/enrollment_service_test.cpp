#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/computer_name.hpp"
#include "agent/enrollment_service.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"

namespace kesto::test {
namespace {

std::string repeat(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

class EnrollmentTest : public ::testing::Test {
protected:
    EnrollmentService service(std::optional<std::string> name = "Рабочий компьютер") {
        return EnrollmentService(api, vault, [name] { return name; });
    }

    Connection pending() {
        auto connection = testConnection();
        connection.enrollment = Enrollment{.code = newCredential(), .name = "Рабочий компьютер"};
        vault.preset(connection);
        return connection;
    }

    ScriptedService api;
    MemoryVault vault;
};

TEST_F(EnrollmentTest, CheckpointSavesANewPendingConnectionAndSendsNothing) {
    const auto certificate = testCertificate();
    const auto connection =
        service().checkpoint(certificate, "12345678", "79991234567", "pairing-code", true);

    EXPECT_EQ(vault.stored(), connection);
    EXPECT_TRUE(isCredential(connection.token));
    EXPECT_EQ(connection.journalKey.size(), 32u);
    EXPECT_EQ(connection.certificate, certificate);
    EXPECT_EQ(connection.pin, "12345678");
    EXPECT_EQ(connection.accountLabel, "79991234567");
    EXPECT_TRUE(connection.autoStart);
    EXPECT_EQ(connection.enrollment, (Enrollment{"pairing-code", "Рабочий компьютер"}));
    EXPECT_FALSE(connection.paused);
    EXPECT_FALSE(connection.pauseReason);
    EXPECT_TRUE(api.requests().empty());

    MemoryVault other;
    const auto second = EnrollmentService(api, other, [] {
                            return std::nullopt;
                        }).checkpoint(certificate, "1", "a", "c", false);
    EXPECT_NE(second.id, connection.id);
    EXPECT_NE(second.token, connection.token);
    EXPECT_NE(second.journalKey, connection.journalKey);
}

TEST_F(EnrollmentTest, CheckpointRefusesWhenAConnectionIsSaved) {
    const auto first = service().checkpoint(testCertificate(), "1234", "a", "code", false);
    try {
        (void)service().checkpoint(testCertificate(), "5678", "b", "other", true);
        FAIL() << "expected ALREADY_CONNECTED";
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "ALREADY_CONNECTED");
    }
    EXPECT_EQ(vault.stored(), first);
    EXPECT_EQ(vault.saves().size(), 1u);
}

TEST_F(EnrollmentTest, CheckpointSavesNothingWhenTheVaultFails) {
    vault.failSaves(true);
    EXPECT_THROW((void)service().checkpoint(testCertificate(), "1234", "a", "code", false),
                 SignerFailure);
    EXPECT_FALSE(vault.stored());
}

// The device name of a computer that reports none: "Linux" or "Mac".
const std::string fallbackName(platformText().deviceNameFallback);

struct NameCase {
    const char* label;
    std::optional<std::string> computer;
    std::string device;
};

class DeviceNameTest : public EnrollmentTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNameTest, IsTheComputerNameCutToHundredCharacters) {
    const auto& param = GetParam();
    const auto connection =
        service(param.computer).checkpoint(testCertificate(), "1234", "a", "code", false);
    EXPECT_EQ(connection.enrollment->name, param.device);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameTest,
    ::testing::Values(NameCase{"short", "Ноутбук Ивана", "Ноутбук Ивана"},
                      NameCase{"absent", std::nullopt, fallbackName},
                      NameCase{"empty", "", fallbackName},
                      NameCase{"ascii150", repeat("a", 150), repeat("a", 100)},
                      NameCase{"ascii100", repeat("b", 100), repeat("b", 100)},
                      NameCase{"cyrillic150", repeat("ж", 150), repeat("ж", 100)},
                      // A family emoji is one character of seven code points (25 bytes).
                      NameCase{"emoji",
                               repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                                      "\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
                                      101),
                               repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                                      "\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
                                      100)},
                      NameCase{"combining", repeat("e\xCC\x81", 120), repeat("e\xCC\x81", 100)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PrettyHostnameTest, ReadsTheMachineInfoValue) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases{
        {"PRETTY_HOSTNAME=\"Ноутбук Ивана\"\nICON_NAME=computer\n", "Ноутбук Ивана"},
        {"ICON_NAME=computer\nPRETTY_HOSTNAME='It''s'\n", "It''s"},
        {"PRETTY_HOSTNAME=plain\r\n", "plain"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=commented\nCHASSIS=laptop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prettyHostname(c.text), c.name) << c.text;
    }
}

TEST(ComputerNameTest, IsNeverEmptyWhenPresent) {
    const auto name = computerName();
    if (name) {
        EXPECT_FALSE(name->empty());
    }
}

TEST_F(EnrollmentTest, FinishOnAFinishedConnectionSendsNothing) {
    auto connection = testConnection();
    vault.preset(connection);
    EXPECT_EQ(service().finish(connection, {}), connection);
    EXPECT_TRUE(api.requests().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(EnrollmentTest, PairRequestCarriesTheDeviceWithoutCredential) {
    const auto connection = pending();
    api.script("device_status", {Reply::status(401)});
    api.script("pair", {Reply::ok({{"id", connection.id.lower()}, {"token", connection.token}})});
    (void)service().finish(connection, {});

    const auto pairs = api.requests("pair");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].endpoint, "remote");
    EXPECT_FALSE(pairs[0].bearer);
    EXPECT_EQ(pairs[0].body, (Json{{"action", "pair"},
                                   {"code", connection.enrollment->code},
                                   {"name", connection.enrollment->name},
                                   {"certificate", connection.certificate.certificate},
                                   {"deviceId", connection.id.lower()},
                                   {"deviceToken", connection.token},
                                   {"platform", platformText().platformName}}));
    const auto status = api.requests("device_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].bearer, connection.token);
}

// What the service answers, in order, to "device_status" and to "pair", and how finish ends.
enum class StatusReply { known };
enum class PairReply { ok, upperCaseId, otherId, otherToken, upperCaseToken, missingToken };

struct FinishCase {
    const char* label;
    std::vector<std::variant<StatusReply, Reply>> status;
    std::vector<std::variant<PairReply, Reply>> pair;
    std::size_t pairs;
    std::size_t statuses;
    std::optional<std::string> code; // failure code; nothing when finished
    int httpStatus = 0;              // APIError status of the failure
};

class FinishTest : public EnrollmentTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishTest, FollowsTheStatusAndPairAnswers) {
    const auto& param = GetParam();
    const auto connection = pending();
    std::vector<Reply> status;
    for (const auto& answer : param.status) {
        const auto* reply = std::get_if<Reply>(&answer);
        status.push_back(reply ? *reply : Reply::ok(deviceStatusReply(connection)));
    }
    std::vector<Reply> pair;
    for (const auto& answer : param.pair) {
        if (const auto* reply = std::get_if<Reply>(&answer)) {
            pair.push_back(*reply);
            continue;
        }
        Json body{{"id", connection.id.lower()}, {"token", connection.token}};
        switch (std::get<PairReply>(answer)) {
        case PairReply::ok:
            break;
        case PairReply::upperCaseId:
            body["id"] = connection.id.upper();
            break;
        case PairReply::otherId:
            body["id"] = Uuid::random().lower();
            break;
        case PairReply::otherToken:
            body["token"] = newCredential();
            break;
        case PairReply::upperCaseToken: {
            auto token = connection.token;
            for (auto& c : token) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (token == connection.token) {
                token[0] = token[0] == 'A' ? 'B' : 'A';
            }
            body["token"] = token;
            break;
        }
        case PairReply::missingToken:
            body.erase("token");
            break;
        }
        pair.push_back(Reply::ok(body));
    }
    api.script("device_status", status);
    api.script("pair", pair);

    std::optional<Connection> finished;
    std::exception_ptr failure;
    try {
        finished = service().finish(connection, {});
    } catch (...) {
        failure = std::current_exception();
    }

    EXPECT_EQ(api.requests("pair").size(), param.pairs);
    EXPECT_EQ(api.requests("device_status").size(), param.statuses);
    if (!param.code && !param.httpStatus) {
        ASSERT_TRUE(finished);
        auto expected = connection;
        expected.enrollment.reset();
        EXPECT_EQ(*finished, expected);
        EXPECT_EQ(vault.stored(), expected);
        return;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(vault.stored(), connection) << "the pending connection stays";
    try {
        std::rethrow_exception(failure);
    } catch (const SignerFailure& error) {
        EXPECT_EQ(param.code, error.code());
    } catch (const APIError& error) {
        EXPECT_EQ(param.httpStatus, error.status());
    }
}

const auto timeout = Reply::fail(SignerFailure("KESTO_TIMEOUT"));
const auto network = Reply::fail(SignerFailure("KESTO_NETWORK"));

INSTANTIATE_TEST_SUITE_P(
    Answers, FinishTest,
    ::testing::Values(
        FinishCase{"alreadyRegistered", {StatusReply::known}, {}, 0, 1},
        FinishCase{"unknownThenPaired", {Reply::status(401)}, {PairReply::ok}, 1, 1},
        FinishCase{"statusUnreachableThenPaired", {timeout}, {PairReply::ok}, 1, 1},
        FinishCase{"status503ThenPaired", {Reply::status(503)}, {PairReply::ok}, 1, 1},
        FinishCase{"upperCaseIdAccepted", {Reply::status(401)}, {PairReply::upperCaseId}, 1, 1},
        FinishCase{"statusForbidden", {Reply::status(403)}, {}, 0, 1, {}, 403},
        FinishCase{"statusOtherDevice",
                   {Reply::fail(SignerFailure("SIGNER_MISMATCH"))},
                   {},
                   0,
                   1,
                   "SIGNER_MISMATCH"},
        FinishCase{
            "otherToken", {Reply::status(401)}, {PairReply::otherToken}, 1, 1, "SIGNER_MISMATCH"},
        FinishCase{"tokenInOtherCase",
                   {Reply::status(401)},
                   {PairReply::upperCaseToken},
                   1,
                   1,
                   "SIGNER_MISMATCH"},
        FinishCase{"otherId", {Reply::status(401)}, {PairReply::otherId}, 1, 1, "SIGNER_MISMATCH"},
        FinishCase{"missingToken",
                   {Reply::status(401)},
                   {PairReply::missingToken},
                   1,
                   1,
                   "SIGNER_MISMATCH"},
        FinishCase{"codeRefused", {Reply::status(401)}, {Reply::status(400)}, 1, 1, {}, 400},
        FinishCase{
            "timeoutButPairingArrived", {Reply::status(401), StatusReply::known}, {timeout}, 1, 2},
        FinishCase{"timeoutThenSecondPairSucceeds",
                   {Reply::status(401), Reply::status(401)},
                   {timeout, PairReply::ok},
                   2,
                   2},
        FinishCase{"timesOutTwice",
                   {Reply::status(401), Reply::status(401), Reply::status(401)},
                   {timeout, timeout},
                   2,
                   3,
                   "KESTO_TIMEOUT"},
        FinishCase{"secondFailureWins",
                   {Reply::status(401), Reply::status(500), network},
                   {Reply::status(502), network},
                   2,
                   3,
                   "KESTO_NETWORK"},
        FinishCase{"statusFailsFinally",
                   {Reply::status(401), Reply::status(403)},
                   {Reply::status(500)},
                   1,
                   2,
                   {},
                   403}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EnrollmentTest, FinishKeepsThePendingConnectionWhenTheVaultFails) {
    const auto connection = pending();
    api.script("device_status", {Reply::ok(deviceStatusReply(connection))});
    vault.failSaves(true);
    EXPECT_THROW((void)service().finish(connection, {}), SignerFailure);
    EXPECT_EQ(vault.stored(), connection);
}

TEST_F(EnrollmentTest, FinishEndsWithACancellation) {
    const auto connection = pending();
    api.script("device_status", {Reply::blocked()});
    std::stop_source source;
    std::exception_ptr failure;
    std::thread pairing([&] {
        try {
            (void)service().finish(connection, source.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    api.awaitBlocked();
    source.request_stop();
    pairing.join();
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
    EXPECT_TRUE(api.requests("pair").empty());
    EXPECT_EQ(vault.stored(), connection);
}

} // namespace
} // namespace kesto::test
