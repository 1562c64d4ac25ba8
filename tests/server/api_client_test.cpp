#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "tests/server/raw_tls_server.hpp"
#include "tests/server/service_fixture.hpp"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::outcomeOf;

constexpr std::size_t threeMebibytes = 3'145'728;
constexpr std::size_t sixteenMebibytes = 16'777'216;

// A body whose compact form is exactly `size` bytes.
Json bodyOfSize(std::size_t size) {
    Json body{{"action", "poll"}, {"data", ""}};
    body["data"] = std::string(size - body.dump().size(), 'a');
    return body;
}

// An error reply whose "job" member is `job`.
std::string withJob(const std::string& job) {
    return R"({"error":"x","job":)" + job + "}";
}

class APIClientTest : public ::testing::Test {
protected:
    testing::ServiceFixture service;
    APIClient client{service.configuration()};

    std::string outcome(std::string_view endpoint, const Json& body,
                        std::optional<std::string> bearer = std::nullopt) {
        return outcomeOf([&] { (void)client.call(endpoint, body, bearer, {}); });
    }

    // A reply refused whole: an error status keeps an empty body, a success fails the call.
    void expectRefused(int status, const std::string& body, const std::string& what) {
        service.server.reply(status, body);
        try {
            (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
            ADD_FAILURE() << "accepted " << what;
        } catch (const APIError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(error.body(), Json::object());
        } catch (const SignerFailure& failure) {
            EXPECT_EQ(failure.code(), "RESPONSE_FORMAT");
            EXPECT_EQ(status, 200);
        }
    }
};

TEST_F(APIClientTest, SendsCompactJSONWithExactlyItsHeaders) {
    const auto token = newCredential();
    service.server.reply(200, R"({"paused": false, "extra": [1, 2]})");
    // A secret's name below the top level is ordinary data.
    const Json body{{"action", "poll"}, {"nested", {{"pin", "1234"}}}, {"text", "ключ"}};

    const auto reply = client.call("remote", body, token, {});
    (void)client.call("identity", Json{{"action", "request_login"}}, std::nullopt, {});

    EXPECT_EQ(reply, Json::parse(R"({"paused": false, "extra": [1, 2]})"));
    const auto seen = service.server.received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/remote-signing");
    EXPECT_EQ(seen[0].body, body.dump());
    EXPECT_EQ(seen[0].body.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(seen[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(seen[1].path, "/api/kesto-id/auth");
    EXPECT_EQ(seen[1].header("authorization"), "");
    const std::set<std::string> allowed{"host", "content-type", "accept", "authorization",
                                        "content-length"};
    for (const auto& request : seen) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name;
        }
    }
}

TEST_F(APIClientTest, RefusesBeforeSendingAnything) {
    const auto token = newCredential();
    struct Case {
        std::string endpoint;
        Json body;
        std::optional<std::string> bearer;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"remote", {{"action", "pair"}, {"pin", "1234"}}, std::nullopt, "LOCAL_SECRET_IN_REQUEST"},
        {"remote", {{"protectedPin", 1}}, std::nullopt, "LOCAL_SECRET_IN_REQUEST"},
        {"identity", {{"defaultPin", nullptr}}, std::nullopt, "LOCAL_SECRET_IN_REQUEST"},
        {"remote", {{"privateKey", "k"}}, token, "LOCAL_SECRET_IN_REQUEST"},
        {"other", Json::object(), std::nullopt, "LOCAL_SECRET_IN_REQUEST"},
        {"Remote", Json::object(), std::nullopt, "LOCAL_SECRET_IN_REQUEST"},
        {"identity", {{"action", "logout"}}, token, "INVALID_DEVICE_CREDENTIAL"},
        {"remote", {{"action", "poll"}}, token.substr(1), "INVALID_DEVICE_CREDENTIAL"},
        {"remote", {{"action", "poll"}}, token + "A", "INVALID_DEVICE_CREDENTIAL"},
        {"remote", {{"action", "poll"}}, "+" + token.substr(1), "INVALID_DEVICE_CREDENTIAL"},
        {"remote", bodyOfSize(threeMebibytes + 1), std::nullopt, "REQUEST_TOO_LARGE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.endpoint, c.body, c.bearer), c.expected) << c.body.dump().substr(0, 80);
    }
    // Text that is not UTF-8 cannot be serialised; the serialiser's own error comes through.
    EXPECT_THROW((void)client.call("remote", Json{{"action", "\xff"}}, std::nullopt, {}),
                 Json::type_error);
    EXPECT_TRUE(service.server.received().empty());
}

TEST_F(APIClientTest, SendsABodyOfExactlyThreeMebibytes) {
    const auto body = bodyOfSize(threeMebibytes);
    ASSERT_EQ(body.dump().size(), threeMebibytes);

    EXPECT_EQ(outcome("remote", body), "ok");
    EXPECT_EQ(outcome("remote", bodyOfSize(threeMebibytes + 1)), "REQUEST_TOO_LARGE");

    const auto seen = service.server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), threeMebibytes);
    EXPECT_EQ(seen[0].header("expect"), "");
}

TEST_F(APIClientTest, TurnsRepliesIntoObjectsOrFailures) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
        Json errorBody = Json::object();
    };
    const std::vector<Case> cases{
        {200, R"({"a":1})", "ok"},
        {299, "{}", "ok"},
        {204, "", "RESPONSE_FORMAT"},
        {200, "[1,2]", "RESPONSE_FORMAT"},
        {200, "not json", "RESPONSE_FORMAT"},
        {201, R"("text")", "RESPONSE_FORMAT"},
        {401, "<html>no</html>", "APIError 401"},
        {400, R"([{"error":"x"}])", "APIError 400"},
        {409, R"({"error":"held"})", "APIError 409", {{"error", "held"}}},
        {503,
         R"({"error":"later","retryAfter":1.5})",
         "APIError 503",
         {{"error", "later"}, {"retryAfter", 1.5}}},
    };
    for (const auto& c : cases) {
        service.server.reply(c.status, c.body);
        try {
            const auto reply = client.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
            EXPECT_EQ("ok", c.expected) << c.status << " " << c.body;
            EXPECT_EQ(reply, Json::parse(c.body));
        } catch (const APIError& error) {
            EXPECT_EQ("APIError " + std::to_string(error.status()), c.expected) << c.body;
            EXPECT_EQ(error.body(), c.errorBody) << c.status << " " << c.body;
        } catch (const SignerFailure& failure) {
            EXPECT_EQ(failure.code(), c.expected) << c.status << " " << c.body;
        }
    }
}

// Nesting this deep overflowed the stack in a copy or dump of the parsed reply.
TEST_F(APIClientTest, ADeeplyNestedReplyFailsTheCall) {
    constexpr std::size_t depth = 100'000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const std::pair<int, std::string> cases[] = {
        {200, withJob(nested)}, {404, withJob(nested)}, {500, nested}, {200, nested}};
    for (const auto& [status, body] : cases) {
        expectRefused(status, body, "a reply nested " + std::to_string(depth) + " levels deep");
    }
    // Records of the system nest far less than the bound.
    const std::string shallow = std::string(60, '[') + std::string(60, ']');
    service.server.reply(200, withJob(shallow));
    EXPECT_TRUE(
        client.call("remote", Json{{"action", "poll"}}, std::nullopt, {})["job"].is_array());
}

// Each tiny value of a reply grows into a parsed value many times its size: a reply at the size
// limit made only of them would take hundreds of megabytes.
TEST_F(APIClientTest, AReplyOfTooManyValuesFailsTheCall) {
    const auto items = [](std::size_t count, std::string_view item) {
        std::string list = "[";
        for (std::size_t i = 0; i < count; ++i) {
            list += i == 0 ? "" : ",";
            list += item;
        }
        return list + "]";
    };
    const auto many = maximumJSONValues + 1;
    const std::pair<int, std::string> cases[] = {{200, withJob(items(many, "[]"))},
                                                 {200, withJob(items(many, "0"))},
                                                 {500, withJob(items(many, "{}"))}};
    for (const auto& [status, body] : cases) {
        ASSERT_LT(body.size(), sixteenMebibytes);
        expectRefused(status, body, "a reply of " + std::to_string(many) + " values");
    }
    // The object, its two members and the list count too.
    service.server.reply(200, withJob(items(maximumJSONValues - 3, "0")));
    EXPECT_EQ(client.call("remote", Json{{"action", "poll"}}, std::nullopt, {})["job"].size(),
              maximumJSONValues - 3);
}

TEST_F(APIClientTest, DoesNotFollowARedirect) {
    service.server.setHandler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/elsewhere") {
            response.set_content(R"({"followed":true})", "application/json");
            return;
        }
        response.status = 302;
        response.set_header("Location", "/elsewhere");
        response.set_content(R"({"error":"moved"})", "application/json");
    });

    try {
        (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
        ADD_FAILURE() << "the redirect was followed";
    } catch (const APIError& error) {
        EXPECT_EQ(error.status(), 302);
        EXPECT_EQ(error.body(), Json({{"error", "moved"}}));
    }
    const auto seen = service.server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/remote-signing");
}

TEST_F(APIClientTest, LimitsTheReplyWhileReceiving) {
    const auto objectOfSize = [](std::size_t size) {
        std::string body = R"({"a":")";
        body.append(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    // Exactly 16 MiB is accepted.
    service.server.reply(200, objectOfSize(sixteenMebibytes));
    EXPECT_EQ(outcome("remote", Json{{"action", "poll"}}), "ok");

    for (const int status : {200, 500}) {
        service.server.reply(status, objectOfSize(sixteenMebibytes + 1));
        EXPECT_EQ(outcome("remote", Json{{"action", "poll"}}), "RESPONSE_FORMAT") << status;
    }
    // A reply without a length that never ends: only a limit applied while receiving ends it
    // before the time-outs.
    service.server.setHandler([this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/json", [this](std::size_t, httplib::DataSink& sink) {
                const std::string block(64 * 1024, ' ');
                return !service.server.stopping() && sink.write(block.data(), block.size());
            });
    });
    EXPECT_EQ(outcome("remote", Json{{"action", "poll"}}), "RESPONSE_FORMAT");
}

TEST_F(APIClientTest, TimesOutOnAStalledOrOverlongExchange) {
    // Both servers answer {} after a while; only the time-out under test ends the call first.
    auto stallOnly = service.configuration();
    stallOnly.stallTimeout = 300ms;
    stallOnly.exchangeTimeout = 60s;
    service.server.setHandler([this](const httplib::Request&, httplib::Response& response) {
        (void)service.server.stalled(5s);
        response.set_content("{}", "application/json");
    });
    APIClient impatient(stallOnly);
    EXPECT_EQ(outcomeOf([&] {
                  (void)impatient.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
              }),
              "KESTO_TIMEOUT");

    // A trickle that never stalls but takes longer than a whole exchange may.
    auto exchangeOnly = service.configuration();
    exchangeOnly.stallTimeout = 60s;
    exchangeOnly.exchangeTimeout = 1s;
    service.server.setHandler([this](const httplib::Request&, httplib::Response& response) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        response.set_chunked_content_provider(
            "application/json", [this, end](std::size_t, httplib::DataSink& sink) {
                if (std::chrono::steady_clock::now() >= end) {
                    sink.write("{}", 2);
                    sink.done();
                    return true;
                }
                return !service.server.stalled(50ms) && sink.write(" ", 1);
            });
    });
    APIClient brief(exchangeOnly);
    EXPECT_EQ(outcomeOf([&] {
                  (void)brief.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
              }),
              "KESTO_TIMEOUT");
}

TEST_F(APIClientTest, StopAbortsAnExchangeInFlight) {
    service.server.setHandler([this](const httplib::Request&, httplib::Response& response) {
        (void)service.server.stalled(60s);
        response.set_content("{}", "application/json");
    });
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        return outcomeOf([&] {
            (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, stop.get_token());
        });
    });
    ASSERT_TRUE(service.server.waitForRequests(1));
    stop.request_stop();
    EXPECT_EQ(pending.get(), "Cancelled");

    // Stop requested before the call: nothing is sent.
    EXPECT_EQ(
        outcomeOf([&] {
            (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, stop.get_token());
        }),
        "Cancelled");
    EXPECT_EQ(service.server.received().size(), 1u);
}

TEST_F(APIClientTest, MapsTransportFailuresToNetwork) {
    std::string closedOrigin;
    {
        testing::LoopbackServer gone(service.pki);
        closedOrigin = gone.origin();
    }
    auto refused = service.configuration();
    refused.origin = closedOrigin;
    auto untrusted = service.configuration();
    untrusted.extraCAFile.clear();
    auto plain = service.configuration();
    plain.origin = "http" + plain.origin.substr(5);
    auto malformed = service.configuration();
    malformed.origin = "https://";

    const std::pair<ClientConfiguration, std::string> cases[] = {
        {refused, "KESTO_NETWORK"},
        {untrusted, "TLS_UNTRUSTED"},
        {plain, "KESTO_NETWORK"},
        {malformed, "KESTO_NETWORK"},
    };
    for (const auto& [configuration, expected] : cases) {
        APIClient other(configuration);
        EXPECT_EQ(outcomeOf([&] {
                      (void)other.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
                  }),
                  expected)
            << configuration.origin << " " << configuration.extraCAFile;
    }
    EXPECT_TRUE(service.server.received().empty());
}

TEST_F(APIClientTest, TellsABrokenReplyFromALostConnection) {
    const std::pair<std::string, std::string> cases[] = {
        {"this is not HTTP at all\r\n\r\n", "RESPONSE_FORMAT"},
        {"", "KESTO_NETWORK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}", "KESTO_NETWORK"},
    };
    for (const auto& [answer, expected] : cases) {
        testing::RawTLSServer raw(service.pki, answer);
        auto configuration = service.configuration();
        configuration.origin = raw.origin();
        APIClient other(configuration);
        EXPECT_EQ(outcomeOf([&] {
                      (void)other.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
                  }),
                  expected)
            << answer;
    }
}

TEST_F(APIClientTest, ReusesConnectionsOnlyWhenConfigured) {
    const auto ports = [&](APIClient& target) {
        const auto before = service.server.received().size();
        for (int i = 0; i < 3; ++i) {
            (void)target.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
        }
        std::set<int> seen;
        const auto all = service.server.received();
        for (auto i = before; i < all.size(); ++i) {
            seen.insert(all[i].remotePort);
        }
        return seen.size();
    };
    EXPECT_EQ(ports(client), 1u);
    auto configuration = service.configuration();
    configuration.reuseConnections = false;
    APIClient fresh(configuration);
    EXPECT_EQ(ports(fresh), 3u);
}

TEST_F(APIClientTest, ServesConcurrentCalls) {
    service.server.setHandler([](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "application/json"); // echo
    });
    std::atomic<int> correct{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const Json body{{"action", "poll"}, {"n", t * 100 + i}};
                if (client.call("remote", body, std::nullopt, {}) == body) {
                    ++correct;
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(correct.load(), 30);
}

} // namespace
} // namespace kesto
