// The model with real parts, in a keyring of its own that the test locks and unlocks (see
// CMakeLists.txt): the development service, the worker with the soft CSP, gnome-keyring.
#include "core/failure.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/storage/secret_service_support.hpp"
#include "tests/support/model_test.hpp"
#include "worker/native_signer.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

class LockedStoreTest : public ModelTest {
protected:
    void SetUp() override {
        if (!kesto::testing::secretServiceReachable()) {
            GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services.sh)";
        }
        auto entry = std::make_unique<AutostartEntry>(directory.path() / "config",
                                                      "ru.kesto.signer.test", KESTO_SIGNER_PATH);
        model = std::make_unique<AppModel>(
            std::make_unique<APIClient>(service.configuration()),
            std::make_unique<SecretServiceVault>(vaultService),
            std::make_unique<NativeSigner>(KESTO_SIGNER_PATH), std::move(entry),
            directory.path() / "root",
            AppModelOptions{.statusPeriod = 200ms,
                            .agentWaits = SigningWaits{50ms, 100ms},
                            .cspLibrary = std::getenv("KESTO_CSP_LIBRARY")});
    }

    void TearDown() override {
        close();
        (void)kesto::testing::unlockTestStore();
    }

    // Phone, SMS code, certificate and PIN, as a user types them.
    void pair() {
        run(model->restore());
        std::string national = "9";
        for (const auto byte : randomBytes(9)) {
            national += static_cast<char>('0' + byte % 10);
        }
        model->setDigits(national);
        model->requestSMS();
        settle();
        ASSERT_EQ(model->step(), Step::sms) << model->notice();
        const std::string code = service.get("/dev/sms?phone=7" + national).body.at("code");
        std::array<std::string, 6> boxes;
        for (std::size_t i = 0; i < 6; ++i) {
            boxes[i] = code.substr(i, 1);
        }
        model->setOtp(boxes);
        model->verifySMS();
        settle();
        ASSERT_EQ(model->step(), Step::certificate) << model->notice();
        model->setPin("12345678");
        model->connect();
        settle();
        ASSERT_TRUE(model->connection() && !model->connection()->enrollment) << model->notice();
    }

    std::string enqueue(const Connection& connection) {
        const std::string text = "<document nonce=\"" + newCredential() + "\">Акт</document>";
        return service.enqueue(connection.id, Bytes(text.begin(), text.end()));
    }

    std::string state(const std::string& job) { return service.job(job).at("state"); }

    const std::string vaultService = "kesto.test.locked." + Uuid::random().lower();
    DevServiceProcess service{directory.path() / "service"};
};

TEST_F(LockedStoreTest, SigningWaitsOutALockAndGoesOnByItself) {
    pair();
    const auto connection = *model->connection();
    const auto first = enqueue(connection);
    spinUntil([&] { return state(first) == "delivered"; }, "the first job delivered");

    ASSERT_TRUE(kesto::testing::lockTestStore());
    spinUntil([&] { return model->storeLocked(); }, "the model saw the lock");
    EXPECT_EQ(model->readyTitle(), messageForCode("KEYCHAIN_LOCKED"));
    EXPECT_EQ(model->step(), Step::ready);
    EXPECT_EQ(model->connection(), connection);
    const auto waiting = enqueue(connection);
    spinFor(1500ms);
    EXPECT_EQ(state(waiting), "queued") << "taken while the store was locked";

    ASSERT_TRUE(kesto::testing::unlockTestStore());
    const auto after = enqueue(connection);
    spinUntil([&] { return state(waiting) == "delivered" && state(after) == "delivered"; },
              "the jobs delivered after the unlock");
    EXPECT_EQ(service.job(after).at("verified"), true);
    spinUntil([&] { return !model->storeLocked(); }, "the model saw the unlock");
    EXPECT_EQ(model->connection(), connection);
}

} // namespace
} // namespace kesto::test
