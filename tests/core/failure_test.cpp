#include <gtest/gtest.h>

#include <stdexcept>

#include "core/caught_failure.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"

using kesto::APIError;
using kesto::Cancelled;
using kesto::SignerFailure;

namespace {

// The platform's own words are checked against their table in platform_text_test.cpp.
const kesto::PlatformText& platform = kesto::platformText();
const std::string cspLoad(platform.cspRuntime);
const std::string checkFailed = "Подпись или документ не прошли проверку. Результат не передан в "
                                "KESTO; подписание остановлено.";

struct MessageCase {
    const char* code;
    std::string message;
};

TEST(SignerFailureTest, EveryCodeOfTheTableHasItsMessage) {
    const std::string tokenSigning =
        "Не удалось подписать выбранным токеном. Проверьте сертификат и PIN. Автоматического "
        "повтора нет. Не подбирайте PIN повторными попытками.";
    const std::string certificate =
        "Сертификат недоступен. Подключите токен и проверьте личное хранилище КриптоПро.";
    const std::string timeOut =
        "Операция не завершилась вовремя. Повторная подпись автоматически не выполняется.";
    const MessageCase cases[] = {
        {"CSP_NOT_INSTALLED", std::string(platform.cspNotInstalled)},
        {"CSP_RUNTIME_UNAVAILABLE", cspLoad},
        {"CSP_RUNTIME_INCOMPATIBLE", cspLoad},
        {"CSP_RUNTIME_UNTRUSTED", cspLoad},
        {"CERTIFICATE_NOT_AVAILABLE", certificate},
        {"CERTIFICATE_STORE_UNAVAILABLE", certificate},
        {"CERTIFICATE_CHAIN_NOT_VALID", std::string(platform.chainNotValid)},
        {"CERTIFICATE_EXPIRED", "Срок действия выбранного сертификата не подтверждён."},
        {"TOKEN_PIN_REJECTED", tokenSigning},
        {"SIGNATURE_FAILED", tokenSigning},
        {"PRIVATE_KEY_UNAVAILABLE", tokenSigning},
        {"INVALID_PIN_FORMAT", "Введите PIN вашего токена."},
        {"ONLY_GOST_CERTIFICATES_SUPPORTED", "Для подписания нужен сертификат ГОСТ."},
        {"KEYCHAIN_FAILED", std::string(platform.keychainFailed)},
        {"LOCAL_STORAGE_FAILED", "Не удалось подготовить защищённое хранилище приложения."},
        {"KESTO_TIMEOUT", timeOut},
        {"CRYPTO_TIMEOUT", timeOut},
        {"KESTO_NETWORK", "Не удалось связаться с KESTO. Проверьте подключение к интернету."},
        {"SERVER_MAC_NOT_SUPPORTED", std::string(platform.serverNotSupported)},
        {"CONNECTION_REVOKED",
         "Компьютер отключён в KESTO или права изменились. Фоновое подписание остановлено."},
        {"SIGNING_PAUSED", "Фоновое подписание приостановлено. Проверьте токен и причину ошибки. "
                           "Автоматического повтора подписи нет."},
        {"DOCUMENT_HASH_MISMATCH", checkFailed},
        {"SIGNER_MISMATCH", checkFailed},
        {"CMS_FORMAT_INVALID", checkFailed},
        {"CADES_BES_PROFILE_INVALID", checkFailed},
        {"CMS_SIGNATURE_INVALID", checkFailed},
        // Codes without a message of their own, and exact matching.
        {"ALREADY_RUNNING", "Не удалось завершить действие. Код: ALREADY_RUNNING"},
        {"RESPONSE_FORMAT", "Не удалось завершить действие. Код: RESPONSE_FORMAT"},
        {"kesto_network", "Не удалось завершить действие. Код: kesto_network"},
        {"", "Не удалось завершить действие. Код: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignerFailure(c.code).errorDescription(), c.message) << c.code;
    }
}

TEST(SignerFailureTest, DetailReplacesTheMessage) {
    EXPECT_EQ(SignerFailure("KESTO_NETWORK", "0x00000001", "Своё").errorDescription(), "Своё");
}

TEST(NoticeTextTest, ComposesTheNoticeForEachKindOfError) {
    struct Case {
        std::exception_ptr error;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {std::make_exception_ptr(SignerFailure("CSP_RUNTIME_UNTRUSTED", "0x8010006B")),
         cspLoad + " Код: 0x8010006B"},
        {std::make_exception_ptr(SignerFailure("CSP_RUNTIME_UNTRUSTED")), cspLoad},
        {std::make_exception_ptr(SignerFailure("X", "0x00000000", "Подробно")),
         "Подробно Код: 0x00000000"},
        {std::make_exception_ptr(APIError(429, nlohmann::json::object())),
         "KESTO вернул ошибку 429."},
        {std::make_exception_ptr(APIError(400, {{"error", "Неверный код"}})), "Неверный код"},
        {std::make_exception_ptr(Cancelled()), std::nullopt},
        {std::make_exception_ptr(std::runtime_error("boom")),
         "Не удалось завершить действие. Подключение и подпись автоматически не повторялись."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kesto::noticeText(c.error), c.notice);
    }
}

TEST(APIErrorTest, DescriptionFallsBackAndIsCutTo500Characters) {
    EXPECT_EQ(APIError(503, {{"error", 42}}).errorDescription(), "KESTO вернул ошибку 503.");
    EXPECT_EQ(APIError(502, nlohmann::json::array()).errorDescription(),
              "KESTO вернул ошибку 502.");
    EXPECT_TRUE(APIError(502, nlohmann::json::array()).body().is_object());

    std::string longText;
    for (int i = 0; i < 600; ++i) {
        longText += "ж"; // two bytes each: the cut counts characters
    }
    const auto description = APIError(400, {{"error", longText}}).errorDescription();
    EXPECT_EQ(description, longText.substr(0, 1000));
}

TEST(TransientTest, OnlyNetworkTimeoutAndServerErrorsAreTemporary) {
    struct Case {
        std::exception_ptr error;
        bool transient;
    };
    const Case cases[] = {
        {std::make_exception_ptr(SignerFailure("KESTO_NETWORK")), true},
        {std::make_exception_ptr(SignerFailure("KESTO_TIMEOUT")), true},
        {std::make_exception_ptr(SignerFailure("CRYPTO_TIMEOUT")), false},
        {std::make_exception_ptr(SignerFailure("kesto_network")), false},
        {std::make_exception_ptr(APIError(500, {})), true},
        {std::make_exception_ptr(APIError(503, {})), true},
        {std::make_exception_ptr(APIError(499, {})), false},
        {std::make_exception_ptr(APIError(409, {})), false},
        {std::make_exception_ptr(Cancelled()), false},
        {std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kesto::transient(c.error), c.transient);
    }
}

TEST(CaughtFailureTest, AKeptFailureAnswersOnlyForItsOwnKind) {
    struct Case {
        std::exception_ptr error;
        std::optional<std::string> code;
        std::optional<int> status;
        bool cancelled;
    };
    const Case cases[] = {
        {std::make_exception_ptr(SignerFailure("KEYCHAIN_LOCKED")), "KEYCHAIN_LOCKED", std::nullopt,
         false},
        {std::make_exception_ptr(APIError(403, {})), std::nullopt, 403, false},
        {std::make_exception_ptr(Cancelled()), std::nullopt, std::nullopt, true},
        {std::make_exception_ptr(std::runtime_error("x")), std::nullopt, std::nullopt, false},
        {nullptr, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kesto::failureCode(c.error), c.code);
        EXPECT_EQ(kesto::apiStatus(c.error), c.status);
        EXPECT_EQ(kesto::isCancellation(c.error), c.cancelled);
    }
}

} // namespace
