// The diagnosis's probe of the service goes through the HTTPS client's own set-up. It runs here
// before any other use of libcurl, as in `kesto-signer doctor`, and must leave libcurl on the
// wiping allocator: a later authorised request leaves no copy of the credential behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>

#include "core/bytes.hpp"
#include "server/https_transport.hpp"
#include "server/service_probe.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/server/memory_search.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;

namespace {

TEST(ServiceProbe, AnswersThroughTheClientsTrustAndKeepsItsAllocator) {
    kesto::testing::TemporaryDirectory folder;
    test::DevServiceProcess service(folder.path());

    auto untrusting = service.configuration();
    untrusting.extraCAFile.clear();
    EXPECT_EQ(probeService(untrusting).outcome, ServiceProbe::Outcome::untrusted);
    const auto probe = probeService(service.configuration());
    ASSERT_EQ(probe.outcome, ServiceProbe::Outcome::answered) << probe.detail;
    ASSERT_TRUE(probe.skewSeconds);
    EXPECT_LE(std::labs(*probe.skewSeconds), 5);

    HttpsTransport transport(service.configuration());
    const auto hidden = kesto::testing::maskedCredential();
    auto headers = kesto::testing::authorisation(hidden);
    ASSERT_EQ(kesto::testing::copiesInMemory(hidden), 1);
    const auto reply = transport.post(service.origin() + "/api/remote-signing",
                                      R"({"action":"device_status"})", headers, std::stop_token());
    EXPECT_GT(reply.status, 0);
    wipe(headers[0]);
    EXPECT_EQ(kesto::testing::copiesInMemory(hidden), 0);
}

} // namespace
