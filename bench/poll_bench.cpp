// CPU time of 100 sequential polls against a loopback HTTPS service, with connections kept
// between calls and with a fresh connection (and TLS handshake) for every call.
#include <benchmark/benchmark.h>

#include "server/api_client.hpp"
#include "server/protocol.hpp"
#include "tests/server/service_fixture.hpp"

namespace {

void hundredPolls(benchmark::State& state, bool reuseConnections) {
    kesto::testing::ServiceFixture service;
    service.server.reply(200, R"({"paused":false})");
    auto configuration = service.configuration();
    configuration.reuseConnections = reuseConnections;
    kesto::APIClient client(configuration);
    const auto connection = kesto::testing::sampleConnection();

    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            auto reply = kesto::protocol::poll(client, connection, {});
            benchmark::DoNotOptimize(reply);
        }
    }
}

} // namespace

BENCHMARK_CAPTURE(hundredPolls, reused_connection, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(hundredPolls, new_connection_each_call, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK_MAIN();
