#include "server/api_client.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "core/random.hpp"
#include "server/protocol.hpp"

namespace kesto {
namespace {

// Keys that name a secret of this computer and must never be sent, whatever their value.
constexpr std::array<std::string_view, 4> localSecretKeys = {"pin", "protectedPin", "defaultPin",
                                                             "privateKey"};

std::optional<std::string_view> endpointPath(std::string_view endpoint) {
    if (endpoint == "identity") {
        return "/api/kesto-id/auth";
    }
    if (endpoint == "remote") {
        return "/api/remote-signing";
    }
    return std::nullopt;
}

bool holdsLocalSecret(const Json& body) {
    if (!body.is_object()) {
        return false;
    }
    for (const auto key : localSecretKeys) {
        if (body.contains(key)) {
            return true;
        }
    }
    return false;
}

// Wipes the header lines on every path: one of them may carry the device credential.
struct WipedLines {
    std::vector<std::string> lines;
    ~WipedLines() {
        for (auto& line : lines) {
            wipe(line);
        }
    }
};

} // namespace

Json readReply(long status, std::string& body) {
    WipeOnExit wipeBody(body); // a sign-in reply carries the identity credential
    Json parsed = readJSON(body);
    const bool isObject = parsed.is_object();
    if (status < 200 || status > 299) {
        throw APIError(static_cast<int>(status), isObject ? std::move(parsed) : Json::object());
    }
    if (!isObject) {
        throw SignerFailure("RESPONSE_FORMAT");
    }
    return parsed;
}

APIClient::APIClient(ClientConfiguration configuration) : transport_(std::move(configuration)) {}

Json APIClient::call(std::string_view endpoint, const Json& body,
                     const std::optional<std::string>& bearer, std::stop_token stop) {
    if (!body.is_object()) {
        throw std::invalid_argument("a request body is a JSON object");
    }
    const auto path = endpointPath(endpoint);
    if (!path || holdsLocalSecret(body)) {
        throw SignerFailure("LOCAL_SECRET_IN_REQUEST");
    }
    if (bearer && (endpoint != "remote" || !isCredential(*bearer))) {
        throw SignerFailure("INVALID_DEVICE_CREDENTIAL");
    }
    const auto& origin = transport_.configuration().origin;
    if (!origin.starts_with("https://")) {
        throw SignerFailure("KESTO_NETWORK"); // the service is never reached without TLS
    }
    const std::string url = origin + std::string(*path);

    WipedLines headers;
    headers.lines.emplace_back("Content-Type: application/json; charset=utf-8");
    headers.lines.emplace_back("Accept: application/json");
    if (bearer) {
        headers.lines.push_back("Authorization: Bearer " + *bearer);
    }

    std::string serialised = body.dump(); // compact; throws on text that is not UTF-8
    WipeOnExit wipeBody(serialised);      // account identities travel in bodies
    if (serialised.size() > maximumRequestSize) {
        throw SignerFailure("REQUEST_TOO_LARGE");
    }

    auto reply = transport_.post(url, serialised, headers.lines, stop);
    return readReply(reply.status, reply.body);
}

Json APIClient::agent(const Connection& connection, const Json& body, std::stop_token stop) {
    return call("remote", body, connection.token, stop);
}

DeviceStatus APIClient::status(const Connection& connection, std::stop_token stop) {
    const auto reply = agent(connection, Json{{"action", "device_status"}}, stop);
    return protocol::checkedDeviceStatus(connection, reply);
}

} // namespace kesto
