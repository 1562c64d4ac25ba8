// Pairing and signing with the development service behind a real proxy (tinyproxy) that the
// system's settings name: the environment, a PAC file served on loopback, GNOME's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/enrollment_service.hpp"
#include "agent/signing_agent.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/server/proxy_process.hpp"
#include "tests/server/system_proxy_settings.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/test_vault.hpp"
#include "worker/native_signer.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;
using testing::ProxyProcess;
using testing::SystemProxySettings;

class ProxyIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProxyProcess::installed()) {
            GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
        }
        try {
            (void)vault->load();
        } catch (const SignerFailure&) {
            GTEST_SKIP() << "no secret store (on Linux run under scripts/with-test-services.sh)";
        }
    }

    void TearDown() override {
        try {
            vault->remove();
        } catch (const SignerFailure&) {
        }
    }

    // Pairs a new device and has it sign one document, every request through `configuration`.
    Json pairAndSign(const ClientConfiguration& configuration, const std::string& code) {
        APIClient api(configuration);
        EnrollmentService enrollment(api, *vault);
        const auto certificates = native.certificates({});
        EXPECT_FALSE(certificates.empty());
        const auto connection = enrollment.finish(
            enrollment.checkpoint(certificates.at(0), "12345678", "79990000000", code, false), {});
        const std::string text = "<document nonce=\"" + newCredential() + "\">Счёт</document>";
        const auto job = service.enqueue(connection.id, Bytes(text.begin(), text.end()));
        SigningAgent agent(api, *vault, native, temporary.path() / "root",
                           SigningWaits{50ms, 100ms});
        agent.start(connection);
        const auto deadline = std::chrono::steady_clock::now() + 120s; // a hang guard only
        while (service.job(job).at("state") != "delivered" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        agent.stop();
        return service.job(job);
    }

    int servicePort() const {
        return std::stoi(service.origin().substr(service.origin().rfind(':') + 1));
    }

    kesto::testing::TemporaryDirectory temporary;
    DevServiceProcess service{temporary.path() / "service"};
    const std::unique_ptr<ConnectionVault> vault =
        kesto::testing::makeTestVault("kesto.test.proxy." + Uuid::random().lower());
    NativeSigner native{KESTO_SIGNER_PATH};
};

TEST_F(ProxyIntegrationTest, PairsAndSignsThroughTheProxyTheSystemNames) {
    const ProxyProcess proxy(temporary.path() / "proxy");
    const testing::PacServer pac("function FindProxyForURL(url, host) { return \"PROXY " +
                                 proxy.hostPort() + "\"; }");
    const struct {
        const char* name;
        std::function<void(SystemProxySettings&)> set;
    } cases[] = {
        {"environment",
         [&](auto& settings) { settings.environment("http://" + proxy.hostPort()); }},
        {"PAC file", [&](auto& settings) { settings.gnomeAutomatic(pac.url()); }},
        {"GNOME by hand", [&](auto& settings) { settings.gnomeManual("127.0.0.1", proxy.port()); }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Asked before the settings change, so that the code's own request goes directly.
        const auto code = service.pairingCode();
        const int before = proxy.tunnelsTo(servicePort());
        SystemProxySettings settings(temporary.path() / item.name);
        item.set(settings);
        auto configuration = service.configuration();
        configuration.proxies = makeSystemProxySelector();
        const auto job = pairAndSign(configuration, code);
        EXPECT_EQ(job.at("state"), "delivered") << job;
        EXPECT_EQ(job.at("verified"), true) << job;
        // Pairing and the agent's polls kept their connections: a few tunnels, never none.
        EXPECT_GT(proxy.tunnelsTo(servicePort()), before);
        vault->remove(); // the next case pairs anew
    }
}

} // namespace
} // namespace kesto::test
