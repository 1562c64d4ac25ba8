#pragma once

#include <functional>
#include <string>

#include "core/records.hpp"
#include "server/api_client.hpp"
#include "tests/server/loopback_server.hpp"
#include "tests/server/test_pki.hpp"

namespace kesto::testing {

// A loopback service with its own CA, and the client configuration that trusts it.
struct ServiceFixture {
    TestPKI pki;
    LoopbackServer server{pki};

    [[nodiscard]] ClientConfiguration configuration() const;
};

// A valid connection with fresh identifiers.
[[nodiscard]] Connection sampleConnection();

// What an action ended with, as text: "ok", a failure code, "APIError 401", "DecodingError",
// "Cancelled" or the type of anything else.
[[nodiscard]] std::string outcomeOf(const std::function<void()>& action);

} // namespace kesto::testing
