// The model with real parts: the development service, the worker with the soft CSP, the
// Secret Service of the test command and an autostart entry in a temporary folder.
#include <atomic>

#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/model_test.hpp"
#include "worker/native_signer.hpp"

namespace kesto::test {
namespace {

class AppIntegrationTest : public ModelTest {
protected:
    void SetUp() override {
        try {
            (void)SecretServiceVault(vaultService).load();
        } catch (const SignerFailure&) {
            GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services.sh)";
        }
        auto vaultOwned = std::make_unique<SecretServiceVault>(vaultService);
        auto entry = std::make_unique<AutostartEntry>(directory.path() / "config",
                                                      "ru.kesto.signer.test", KESTO_SIGNER_PATH);
        autostart = entry->path();
        model = std::make_unique<AppModel>(
            std::make_unique<APIClient>(service.configuration()), std::move(vaultOwned),
            std::make_unique<NativeSigner>(KESTO_SIGNER_PATH), std::move(entry),
            directory.path() / "root",
            AppModelOptions{.agentWaits = SigningWaits{std::chrono::milliseconds(50),
                                                       std::chrono::milliseconds(100)},
                            .cspLibrary = std::getenv("KESTO_CSP_LIBRARY")});
    }

    void TearDown() override {
        close();
        try {
            SecretServiceVault(vaultService).remove();
        } catch (const SignerFailure&) {
        }
    }

    const std::string vaultService = "kesto.test.app." + Uuid::random().lower();
    DevServiceProcess service{directory.path() / "service"};
    std::filesystem::path autostart;
};

TEST_F(AppIntegrationTest, SignsInPairsSignsAndLogsOut) {
    std::vector<JobEvent::Kind> events;
    QObject::connect(model.get(), &AppModel::jobEvent,
                     [&](const JobEvent& event) { events.push_back(event.kind); });
    run(model->restore());
    EXPECT_EQ(model->step(), Step::phone);
    ASSERT_TRUE(model->cspInstalled());

    // A fresh phone each run: the service refuses a second SMS to one phone within a minute.
    std::string national = "9";
    for (const auto byte : randomBytes(9)) {
        national += static_cast<char>('0' + byte % 10);
    }
    model->setDigits(national);
    model->requestSMS();
    settle();
    ASSERT_EQ(model->step(), Step::sms) << model->notice();
    const auto sms = service.get("/dev/sms?phone=7" + national);
    ASSERT_EQ(sms.status, 200);
    const std::string code = sms.body.at("code");
    std::array<std::string, 6> boxes;
    for (std::size_t i = 0; i < 6; ++i) {
        boxes[i] = code.substr(i, 1);
    }
    model->setOtp(boxes);
    model->verifySMS();
    settle();
    ASSERT_EQ(model->step(), Step::certificate) << model->notice();
    ASSERT_FALSE(model->certificates().empty()) << model->notice();

    model->setPin("12345678");
    model->setAutoStart(true);
    model->connect();
    settle();
    ASSERT_EQ(model->step(), Step::ready);
    ASSERT_TRUE(model->connection()) << model->notice();
    EXPECT_FALSE(model->connection()->enrollment) << model->notice();
    EXPECT_EQ(model->notice(), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(autostart));
    const auto connection = *model->connection();
    EXPECT_EQ(SecretServiceVault(vaultService).load(), connection);

    const std::string text = "<document nonce=\"" + newCredential() + "\">Договор</document>";
    const auto job = service.enqueue(connection.id, Bytes(text.begin(), text.end()));
    spinUntil([&] { return service.job(job).at("state") == "delivered"; }, "the job delivered");
    EXPECT_EQ(service.job(job).at("failed"), false);
    EXPECT_EQ(service.job(job).at("verified"), true);
    spinUntil([&] { return events.size() >= 3; }, "the agent's events");
    EXPECT_EQ(std::vector<JobEvent::Kind>(events.begin(), events.begin() + 3),
              (std::vector<JobEvent::Kind>{JobEvent::Kind::received, JobEvent::Kind::signatureMade,
                                           JobEvent::Kind::delivered}));

    model->refreshOrResume();
    settle();
    ASSERT_TRUE(model->status());
    EXPECT_EQ(model->status()->platform, "linux");

    model->logout();
    settle();
    EXPECT_EQ(model->notice(),
              std::string("Вы вышли из аккаунта. Фоновое подписание остановлено.") +
                  std::string(platformText().keptAfterDelete));
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_FALSE(SecretServiceVault(vaultService).load());
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "root" / connection.id.upper()));
    EXPECT_FALSE(std::filesystem::exists(autostart));
}

} // namespace
} // namespace kesto::test
