// Each request the model sends, answered with a reply in the service-reply fuzzer's form: the
// model refuses it exactly as the protocol's own reading does.
#include "server/api_client.hpp"
#include "server/protocol.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::string_literals;

// As the fuzzer reads its input: the first byte picks the HTTP status, the rest is the body.
constexpr long statuses[] = {200, 204, 400, 401, 404, 409, 429, 500};

long statusOf(const std::string& input) {
    return statuses[static_cast<unsigned char>(input.at(0)) % std::size(statuses)];
}

// Answers every call with the input, read as the HTTPS client reads it.
class ReplayedService : public KestoService {
public:
    explicit ReplayedService(std::string input) : input_(std::move(input)) {}

    Json call(std::string_view, const Json&, const std::optional<std::string>&,
              std::stop_token) override {
        auto body = input_.substr(1);
        return readReply(statusOf(input_), body);
    }
    Json agent(const Connection&, const Json& body, std::stop_token stop) override {
        return call("remote", body, std::nullopt, stop);
    }
    DeviceStatus status(const Connection& connection, std::stop_token stop) override {
        return protocol::checkedDeviceStatus(connection, agent(connection, Json::object(), stop));
    }

private:
    std::string input_;
};

// The same input as the scripted service's answer.
Reply replayed(const std::string& input) {
    auto body = input.substr(1);
    try {
        return Reply::ok(readReply(statusOf(input), body));
    } catch (...) {
        return Reply{.failure = std::current_exception()};
    }
}

struct Case {
    const char* action;
    std::string input;
    // The protocol's reading of the same reply.
    std::function<void(KestoService&)> read;
};

class ServiceRepliesTest : public ModelTest {
protected:
    // Brings the model to the request and sends it, with `reply` as the service's answer.
    void drive(const std::string& action, const Reply& reply) {
        const auto typeCode = [this] { model->setOtp({"1", "2", "3", "4", "5", "6"}); };
        if (action == "request_login") {
            api->script(action, {reply});
            model->setDigits("9990000000");
            model->requestSMS();
        } else if (action == "verify_login" || action == "devices") {
            reachSms();
            if (action == "devices") {
                api->script("verify_login", {Reply::ok(identityReply())});
            }
            api->script(action, {reply});
            typeCode();
            model->verifySMS();
        } else if (action == "pair_code" || action == "pair") {
            signIn();
            if (action == "pair") {
                api->script("pair_code", {Reply::ok({{"code", newCredential()}})});
                api->script("device_status", {Reply::status(401)});
            }
            api->script(action, {reply});
            model->setPin("1234");
            model->connect();
        } else if (action == "device_status") {
            vault->preset(testConnection());
            api->script(action, {reply});
            run(model->restore());
        } else if (action == "disconnect") {
            vault->preset(testConnection());
            api->script(action, {reply});
            model->logout();
        }
        settle();
    }
};

TEST_F(ServiceRepliesTest, TheModelRefusesAReplyAsTheProtocolReadsIt) {
    const auto connection = testConnection();
    const protocol::Identity identity{"79990000000", std::string(50, 'x')};
    const Case cases[] = {
        {"request_login", "\x00{\"challengeId\":\"abc\"}"s,
         [](KestoService& s) { (void)protocol::requestLogin(s, "9990000000", {}); }},
        {"request_login", "\x06{\"error\":\"Слишком часто\",\"retryAfter\":5}"s,
         [](KestoService& s) { (void)protocol::requestLogin(s, "9990000000", {}); }},
        {"request_login", "\x07{\"delivery\":\"unknown\",\"challengeId\":7}"s,
         [](KestoService& s) { (void)protocol::requestLogin(s, "9990000000", {}); }},
        {"verify_login", "\x00{\"login\":\"u\",\"credential\":\"kstid1_short\"}"s,
         [](KestoService& s) {
             (void)protocol::verifyLogin(s, {"challenge", "123456"}, {});
         }},
        {"devices", "\x00{\"supportedPlatforms\":\"linux\"}"s,
         [&](KestoService& s) { (void)protocol::devices(s, identity, {}); }},
        {"pair_code", "\x00{\"code\":\"short\"}"s,
         [&](KestoService& s) { (void)protocol::pairCode(s, identity, {}); }},
        {"pair", "\x00{\"id\":\"0f9619ff-8b86-d011-b42d-00c04fc964ff\",\"token\":\"t\"}"s,
         [&](KestoService& s) {
             protocol::pair(s, connection, Enrollment{"code", "name"}, {});
         }},
        {"device_status", "\x00{\"id\":\"nope\",\"online\":1}"s,
         [&](KestoService& s) { (void)protocol::deviceStatus(s, connection, {}); }},
        {"disconnect", "\x02<html>не JSON</html>"s,
         [&](KestoService& s) { protocol::disconnect(s, connection, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.input.substr(1));
        ReplayedService service(c.input);
        std::exception_ptr refusal;
        try {
            c.read(service);
        } catch (...) {
            refusal = std::current_exception();
        }
        ASSERT_TRUE(refusal) << "the protocol accepts the reply";
        const auto expected = noticeText(refusal);
        ASSERT_TRUE(expected);

        build();
        drive(c.action, replayed(c.input));
        EXPECT_EQ(api->requests(c.action).size(), 1u);
        EXPECT_EQ(model->notice(), *expected);
        EXPECT_TRUE(model->noticeError());
    }
}

} // namespace
} // namespace kesto::test
