// The agent against the development service, the real worker, the soft CSP and the Secret
// Service of the test command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/enrollment_service.hpp"
#include "agent/signing_agent.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "tests/agent/counting_signer.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/test_vault.hpp"
#include "worker/native_signer.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

// The service is a process of its own: a wait asks it every 20 ms.
constexpr auto serviceAsked = 20ms;

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> found;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        found.push_back(line);
    }
    return found;
}

class AgentIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            (void)vault.load();
        } catch (const SignerFailure&) {
            GTEST_SKIP() << "no secret store (on Linux run under scripts/with-test-services.sh)";
        }
        ::setenv("SOFTCSP_SIGN_LOG", signLog.c_str(), 1);
    }

    void TearDown() override {
        agent.stop();
        try {
            vault.remove();
        } catch (const SignerFailure&) {
        }
    }

    Connection pair(const std::string& pin = "12345678") {
        const auto certificates = native.certificates({});
        EXPECT_FALSE(certificates.empty());
        EnrollmentService enrollment(api, vault);
        auto pending = enrollment.checkpoint(certificates.at(0), pin, "79990000000",
                                             service.pairingCode(), false);
        return enrollment.finish(pending, {});
    }

    std::vector<std::string> enqueue(const Connection& connection, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const std::string text = "<document n=\"" + std::to_string(i) + "\" nonce=\"" +
                                     newCredential() + "\">Договор</document>";
            ids.push_back(service.enqueue(connection.id, Bytes(text.begin(), text.end())));
        }
        return ids;
    }

    std::string state(const std::string& job) { return service.job(job).at("state"); }

    std::vector<std::string> journalFiles(const Connection& connection) {
        std::vector<std::string> names;
        const auto directory = temporary.path() / "root" / connection.id.upper();
        if (std::filesystem::exists(directory)) {
            for (const auto& entry : std::filesystem::directory_iterator(directory)) {
                names.push_back(entry.path().extension().string());
            }
        }
        return names;
    }

    testing::TemporaryDirectory temporary;
    DevServiceProcess service{temporary.path() / "service"};
    APIClient api{service.configuration()};
    const std::string vaultService = "kesto.test.agent." + Uuid::random().lower();
    const std::unique_ptr<ConnectionVault> ownedVault = testing::makeTestVault(vaultService);
    ConnectionVault& vault = *ownedVault;
    NativeSigner native{KESTO_SIGNER_PATH};
    CountingSigner signer{native};
    const std::filesystem::path signLog = temporary.path() / "signatures.log";
    SigningAgent agent{api, vault, signer, temporary.path() / "root", SigningWaits{50ms, 100ms}};
};

TEST_F(AgentIntegrationTest, APairedDeviceSignsItsQueue) {
    const auto connection = pair();
    EXPECT_EQ(vault.load(), connection);
    const auto jobs = enqueue(connection, 4);
    agent.start(connection);
    eventually(
        [&] {
            // The journal is cleared only after the service's answer arrives.
            return std::all_of(jobs.begin(), jobs.end(),
                               [&](const auto& id) { return state(id) == "delivered"; }) &&
                   journalFiles(connection).empty();
        },
        "all jobs delivered and cleared from the journal", serviceAsked);
    agent.stop();

    for (const auto& id : jobs) {
        const auto job = service.job(id);
        EXPECT_EQ(job.at("failed"), false) << job;
        EXPECT_EQ(job.at("verified"), true) << job;
    }
    EXPECT_EQ(signer.attempts(), 4);
    EXPECT_EQ(lines(signLog).size(), 4u);
    EXPECT_FALSE(vault.load()->paused);
    EXPECT_TRUE(journalFiles(connection).empty());
}

TEST_F(AgentIntegrationTest, AWrongPinPausesAfterOneAttempt) {
    const auto connection = pair("87654321");
    const auto jobs = enqueue(connection, 2);
    agent.start(connection);
    eventually([&] { return state(jobs[0]) == "delivered"; }, "the first job answered",
               serviceAsked);
    eventually([&] { return journalFiles(connection).empty(); }, "the journal emptied",
               serviceAsked);
    agent.stop();

    EXPECT_EQ(service.job(jobs[0]).at("failed"), true);
    EXPECT_EQ(state(jobs[1]), "queued") << "a paused device leases nothing more";
    EXPECT_EQ(signer.attempts(), 1);
    EXPECT_TRUE(lines(signLog).empty());
    const auto saved = vault.load();
    EXPECT_TRUE(saved->paused);
    EXPECT_EQ(saved->pauseReason, "SIGNING_PAUSED");
}

TEST_F(AgentIntegrationTest, ARevokedDevicePauses) {
    const auto connection = pair();
    ASSERT_EQ(
        service.post("/dev/devices/" + connection.id.lower() + "/revoke", Json::object()).status,
        200);
    agent.start(connection);
    eventually([&] { return vault.load()->paused; }, "the connection paused", serviceAsked);
    EXPECT_EQ(vault.load()->pauseReason, "CONNECTION_REVOKED");
    EXPECT_TRUE(agent.started()) << "the ended loop stays until stop";
    agent.stop();
    EXPECT_EQ(signer.attempts(), 0);
}

TEST_F(AgentIntegrationTest, AnOutcomeRefusedWith500IsDeliveredOnceTheServiceRecovers) {
    const auto connection = pair();
    const auto jobs = enqueue(connection, 1);
    ASSERT_EQ(
        service.post("/dev/faults", Json{{"action", "complete"}, {"status", 500}, {"count", 1000}})
            .status,
        200);
    agent.start(connection);
    eventually(
        [&] {
            const auto files = journalFiles(connection);
            return std::count(files.begin(), files.end(), ".result") == 1;
        },
        "the outcome journaled", serviceAsked);
    // Several refused deliveries later the outcome is still there.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(journalFiles(connection).size(), 2u);
    EXPECT_EQ(state(jobs[0]), "leased");

    ASSERT_EQ(service.remove("/dev/faults").status, 200);
    eventually([&] { return state(jobs[0]) == "delivered"; }, "the outcome delivered",
               serviceAsked);
    eventually([&] { return journalFiles(connection).empty(); }, "the journal emptied",
               serviceAsked);
    agent.stop();
    const auto job = service.job(jobs[0]);
    EXPECT_EQ(job.at("verified"), true) << job;
    EXPECT_EQ(signer.attempts(), 1);
    EXPECT_EQ(lines(signLog).size(), 1u);
    EXPECT_FALSE(vault.load()->paused);
}

// The cycle reads the saved connection from memory while the Secret Service announces nothing;
// one replaced by another program is still noticed by the very next cycle.
TEST_F(AgentIntegrationTest, AConnectionReplacedByAnotherProgramFailsTheNextCycle) {
#if defined(__APPLE__)
    GTEST_SKIP() << "replaces the item with secret-tool, a Secret Service client";
#endif
    const auto connection = pair();
    SigningCycle cycle(api, vault, signer, temporary.path() / "root");
    cycle.cycle(connection, {});
    cycle.cycle(connection, {});

    auto replaced = connection;
    replaced.token = newCredential();
    const auto json = temporary.path() / "replaced.json";
    std::ofstream(json) << toJSON(replaced).dump();
    ASSERT_EQ(std::system(("secret-tool store --label=other service " + vaultService +
                           " account device-connection < " + json.string())
                              .c_str()),
              0);
    EXPECT_EQ(kesto::testing::codeOf([&] { cycle.cycle(connection, {}); }),
              "SAVED_CONNECTION_CHANGED");
    EXPECT_EQ(vault.load(), replaced);
}

} // namespace
} // namespace kesto::test

namespace kesto::test {
namespace {

// The soft CSP's store copied, so that its token can be "pulled out" (the container's
// keyMissing switch) without touching the shared fixture.
class TokenIntegrationTest : public AgentIntegrationTest {
protected:
    void SetUp() override {
        AgentIntegrationTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const char* shared = std::getenv("SOFTCSP_STORE");
        ASSERT_NE(shared, nullptr);
        previousStore = shared;
        std::filesystem::copy(shared, store, std::filesystem::copy_options::recursive);
        ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    }
    void TearDown() override {
        AgentIntegrationTest::TearDown();
        if (!previousStore.empty()) {
            ::setenv("SOFTCSP_STORE", previousStore.c_str(), 1);
        }
    }

    // Every key container of the store present or absent.
    void tokenPresent(bool present) {
        for (const auto& entry : std::filesystem::directory_iterator(store)) {
            if (entry.path().extension() == ".key") {
                std::ofstream(std::filesystem::path(entry.path()).replace_extension(".json"))
                    << (present ? "{}" : R"({"keyMissing":true})");
            }
        }
    }

    const std::filesystem::path store = temporary.path() / "store";
    std::string previousStore;
};

TEST_F(TokenIntegrationTest, NoJobIsLeasedWhileTheKeyIsOutAndSigningResumesWhenItIsBack) {
    const auto connection = pair();
    const auto jobs = enqueue(connection, 1);
    tokenPresent(false);
    // As the smart-card watch does when a service runs: it asks on start and on each change.
    agent.holds().followTokens(true);
    agent.start(connection);
    eventually([&] { return agent.holds().holds(Hold::tokenAbsent); }, "the key found absent",
               serviceAsked);
    std::this_thread::sleep_for(500ms); // ten cycles' worth of waits
    EXPECT_EQ(state(jobs[0]), "queued");

    tokenPresent(true);
    agent.holds().recheckToken(); // a card inserted
    eventually([&] { return state(jobs[0]) == "delivered"; }, "the job signed and delivered",
               serviceAsked);
    agent.stop();
    EXPECT_EQ(service.job(jobs[0]).at("failed"), false);
    EXPECT_EQ(service.job(jobs[0]).at("verified"), true);
    EXPECT_EQ(signer.attempts(), 1);
    EXPECT_FALSE(vault.load()->paused);
}

} // namespace
} // namespace kesto::test
