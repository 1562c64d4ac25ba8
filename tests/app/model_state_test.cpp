// The model's state, texts and the busy wrapper.
#include <QTimer>

#include <QCoroTimer>

#include "core/platform_text.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ModelTest, AFreshModelStartsOnThePhoneStepAndDoesNothing) {
    EXPECT_EQ(model->step(), Step::phone);
    EXPECT_EQ(model->otp(), (std::array<std::string, 6>{}));
    EXPECT_EQ(model->notice(), "");
    EXPECT_FALSE(model->noticeError());
    EXPECT_FALSE(model->busy());
    EXPECT_LT(model->retryAt(), now() - std::chrono::hours(24 * 365 * 1000));
    EXPECT_TRUE(model->cspInstalled());
    EXPECT_EQ(model->title(), "Вход в KESTO");
    EXPECT_EQ(vault->loads(), 0);
    EXPECT_TRUE(api->requests().empty());

    build({}, false);
    EXPECT_FALSE(model->cspInstalled());
    // Installing the CSP later changes nothing until the next start.
    std::ofstream(directory.path() / "libcapi20.so") << "";
    EXPECT_FALSE(model->cspInstalled());
}

TEST_F(ModelTest, StepsCarryTheirTexts) {
    EXPECT_EQ(stepFromRaw(4), Step::ready);
    EXPECT_EQ(stepFromRaw(5), std::nullopt);
    EXPECT_EQ(stepFromRaw(-1), std::nullopt);
    EXPECT_EQ(stepLabel(Step::sms), "Код из СМС");
    model->setStep(Step::certificate);
    EXPECT_EQ(model->description(), platformText().certificateDescription);
    model->setStep(Step::ready);
    EXPECT_EQ(model->title(), platformText().readyStepTitle);
    EXPECT_EQ(model->description(), "Статус компьютера, который создаёт подпись.");
}

// An action that fails, or ends, when the test says.
QCoro::Task<> failWith(std::exception_ptr failure) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await qCoro(timer).waitForTimeout();
    std::rethrow_exception(failure);
}

struct ShowCase {
    const char* label;
    std::exception_ptr failure;
    std::string notice;
    bool error;
};

TEST_F(ModelTest, PerformShowsEachKindOfFailure) {
    const ShowCase cases[] = {
        {"failure with native code",
         std::make_exception_ptr(SignerFailure("TOKEN_PIN_REJECTED", "0x8010006B")),
         messageForCode("TOKEN_PIN_REJECTED") + " Код: 0x8010006B", true},
        {"failure without native code", std::make_exception_ptr(SignerFailure("KESTO_NETWORK")),
         messageForCode("KESTO_NETWORK"), true},
        {"service error", std::make_exception_ptr(APIError(429, {{"error", "Слишком часто"}})),
         "Слишком часто", true},
        {"service error without text", std::make_exception_ptr(APIError(502, Json::object())),
         "KESTO вернул ошибку 502.", true},
        {"other error", std::make_exception_ptr(std::runtime_error("boom")),
         "Не удалось завершить действие. Подключение и подпись автоматически не повторялись.",
         true},
        {"cancellation", std::make_exception_ptr(Cancelled()), "", false},
    };
    for (const auto& c : cases) {
        model->inform("прежнее сообщение", true);
        model->perform([failure = c.failure] { return failWith(failure); });
        EXPECT_TRUE(model->busy()) << c.label;
        EXPECT_EQ(model->notice(), "") << c.label;
        settle();
        EXPECT_EQ(model->notice(), c.notice) << c.label;
        EXPECT_EQ(model->noticeError(), c.error) << c.label;
    }
}

TEST_F(ModelTest, ASecondActionWhileOneRunsIsDropped) {
    int first = 0;
    int second = 0;
    model->perform([&]() -> QCoro::Task<> {
        ++first;
        return failWith(std::make_exception_ptr(SignerFailure("KESTO_NETWORK")));
    });
    model->inform("видно", false);
    model->perform([&]() -> QCoro::Task<> {
        ++second;
        return failWith(std::make_exception_ptr(Cancelled()));
    });
    EXPECT_EQ(model->notice(), "видно");
    EXPECT_TRUE(model->busy());
    settle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(model->notice(), messageForCode("KESTO_NETWORK"));
}

TEST_F(ModelTest, EveryPublishedChangeIsSignalled) {
    int changes = 0;
    QObject::connect(model.get(), &AppModel::changed, [&] { ++changes; });
    model->setDigits("999");
    model->setDigits("999"); // no change, no signal
    model->setOtpEntry(2, "7");
    model->setOtpEntry(6, "7"); // beyond the six boxes: ignored
    model->setShowPin(true);
    model->setAutoStart(true);
    model->setFactorCode("123");
    model->inform("текст", true);
    EXPECT_EQ(changes, 7);
    EXPECT_EQ(model->otp()[2], "7");
}

} // namespace
} // namespace kesto::test
