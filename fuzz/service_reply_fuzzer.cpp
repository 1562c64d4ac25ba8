// A reply of the service as the client, the protocol and the agent read it: the first byte
// picks the HTTP status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/failure.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "server/protocol.hpp"

namespace {

using namespace kesto;

// Answers every call with the fuzzed reply, read as the HTTPS client reads it.
class ReplayedService : public KestoService {
public:
    ReplayedService(long status, std::string body) : status_(status), body_(std::move(body)) {}

    Json call(std::string_view, const Json&, const std::optional<std::string>&,
              std::stop_token) override {
        auto body = body_;
        return readReply(status_, body);
    }
    Json agent(const Connection&, const Json& body, std::stop_token stop) override {
        return call("remote", body, std::nullopt, stop);
    }
    DeviceStatus status(const Connection& connection, std::stop_token stop) override {
        return protocol::checkedDeviceStatus(connection, agent(connection, Json::object(), stop));
    }

private:
    long status_;
    std::string body_;
};

Connection sampleConnection() {
    Connection connection;
    connection.id = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    connection.token = std::string(43, 'A');
    connection.certificate.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    connection.certificate.certificate = "MIIBAA==";
    connection.pin = "1234";
    connection.journalKey = Bytes(32, 1);
    return connection;
}

template <class Action> void attempt(Action action) {
    try {
        action();
    } catch (const APIError& error) {
        // What the notice line would show must be readable text.
        (void)error.errorDescription();
        if (!error.body().is_object()) {
            __builtin_trap();
        }
        // What the sign-in reads from a refusal.
        (void)protocol::resendWait(error);
        (void)protocol::secondFactorOffer(error);
    } catch (const SignerFailure&) {
    } catch (const DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const long statuses[] = {200, 204, 400, 401, 404, 409, 429, 500};
    const long status = statuses[data[0] % std::size(statuses)];
    ReplayedService service(status, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto connection = sampleConnection();
    const std::optional<protocol::Identity> identity =
        protocol::Identity{"user", std::string(43, 'B')};

    attempt([&] {
        const auto reply = protocol::poll(service, connection, {});
        if (reply.hasJob()) {
            (void)reply.decodedJob().bytes(connection);
        }
    });
    attempt([&] { (void)protocol::deviceStatus(service, connection, {}); });
    attempt([&] { protocol::pair(service, connection, Enrollment{"code", "name"}, {}); });
    attempt([&] { (void)protocol::requestLogin(service, "9990000000", {}); });
    attempt([&] {
        (void)protocol::verifyLogin(
            service, protocol::LoginVerification{connection.id.lower(), "123456"}, {});
    });
    attempt([&] { protocol::devices(service, identity, {}); });
    attempt([&] { (void)protocol::pairCode(service, identity, {}); });
    attempt([&] {
        protocol::complete(service, connection,
                           SigningResult{connection.id, std::string(43, 'C'), false, "MAA="}, {});
    });
    return 0;
}
