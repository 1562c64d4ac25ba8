#include "core/failure.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/platform_text.hpp"
#include "core/text.hpp"

namespace kesto {
namespace {

struct MessageRow {
    std::string_view code;
    std::string_view message;
};

constexpr std::string_view certificateUnavailable =
    "Сертификат недоступен. Подключите токен и проверьте личное хранилище КриптоПро.";
constexpr std::string_view tokenSigning =
    "Не удалось подписать выбранным токеном. Проверьте сертификат и PIN. Автоматического повтора "
    "нет. Не подбирайте PIN повторными попытками.";
constexpr std::string_view timeOut =
    "Операция не завершилась вовремя. Повторная подпись автоматически не выполняется.";
constexpr std::string_view checkFailed = "Подпись или документ не прошли проверку. Результат не "
                                         "передан в KESTO; подписание остановлено.";

// The platform's words come from its table; the rest is the same everywhere.
const std::vector<MessageRow>& messageTable() {
    const auto& platform = platformText();
    static const std::vector<MessageRow> table{
        {"CSP_NOT_INSTALLED", platform.cspNotInstalled},
        {"CSP_RUNTIME_UNAVAILABLE", platform.cspRuntime},
        {"CSP_RUNTIME_INCOMPATIBLE", platform.cspRuntime},
        {"CSP_RUNTIME_UNTRUSTED", platform.cspRuntime},
        {"CERTIFICATE_NOT_AVAILABLE", certificateUnavailable},
        {"CERTIFICATE_STORE_UNAVAILABLE", certificateUnavailable},
        {"CERTIFICATE_CHAIN_NOT_VALID", platform.chainNotValid},
        {"CERTIFICATE_EXPIRED", "Срок действия выбранного сертификата не подтверждён."},
        {"TOKEN_PIN_REJECTED", tokenSigning},
        {"SIGNATURE_FAILED", tokenSigning},
        {"PRIVATE_KEY_UNAVAILABLE", tokenSigning},
        {"INVALID_PIN_FORMAT", "Введите PIN вашего токена."},
        {"ONLY_GOST_CERTIFICATES_SUPPORTED", "Для подписания нужен сертификат ГОСТ."},
        {"KEYCHAIN_FAILED", platform.keychainFailed},
        {"KEYCHAIN_LOCKED", platform.keychainLocked},
        {"LOCAL_STORAGE_FAILED", "Не удалось подготовить защищённое хранилище приложения."},
        {"KESTO_TIMEOUT", timeOut},
        {"CRYPTO_TIMEOUT", timeOut},
        {"KESTO_NETWORK", "Не удалось связаться с KESTO. Проверьте подключение к интернету."},
        {"PROXY_UNREACHABLE",
         "Не удалось подключиться к прокси-серверу из настроек системы. Проверьте настройки "
         "прокси и сеть или обратитесь к администратору сети."},
        {"PROXY_AUTH_REQUIRED",
         "Прокси-сервер требует вход: имя и пароль в настройках прокси системы не заданы или "
         "не подошли."},
        {"PROXY_REFUSED", "Прокси-сервер не пропустил соединение с KESTO (ответ 403). Обратитесь "
                          "к администратору сети."},
        {"TLS_UNTRUSTED",
         "Сертификат сервера KESTO не подтверждён. Соединение может проверять шлюз сети: если это "
         "шлюз вашей организации, укажите файл её корневого сертификата (KESTO_CA_FILE)."},
        {"CA_FILE_REFUSED",
         "Файл корневого сертификата организации не принят. Он должен читаться, содержать "
         "сертификаты PEM и быть закрыт для записи другим пользователям (chmod go-w)."},
        {"SERVER_MAC_NOT_SUPPORTED", platform.serverNotSupported},
        {"CONNECTION_REVOKED",
         "Компьютер отключён в KESTO или права изменились. Фоновое подписание остановлено."},
        {"SIGNING_PAUSED", "Фоновое подписание приостановлено. Проверьте токен и причину ошибки. "
                           "Автоматического повтора подписи нет."},
        {"DELIVERY_REFUSED",
         "KESTO не принял результат подписи. Фоновое подписание приостановлено."},
        {"DOCUMENT_HASH_MISMATCH", checkFailed},
        {"SIGNER_MISMATCH", checkFailed},
        {"CMS_FORMAT_INVALID", checkFailed},
        {"CADES_BES_PROFILE_INVALID", checkFailed},
        {"CMS_SIGNATURE_INVALID", checkFailed},
    };
    return table;
}

constexpr std::string_view fallbackPrefix = "Не удалось завершить действие. Код: ";
constexpr std::string_view otherError =
    "Не удалось завершить действие. Подключение и подпись автоматически не повторялись.";

} // namespace

SignerFailure::SignerFailure(std::string code, std::optional<std::string> native,
                             std::optional<std::string> detail)
    : code_(std::move(code)), native_(std::move(native)), detail_(std::move(detail)) {}

std::string messageForCode(const std::string& code) {
    for (const auto& row : messageTable()) {
        if (row.code == code) {
            return std::string(row.message);
        }
    }
    return std::string(fallbackPrefix) + code;
}

std::string SignerFailure::errorDescription() const {
    if (detail_) {
        return *detail_;
    }
    return messageForCode(code_);
}

APIError::APIError(int status, nlohmann::json body)
    : status_(status), body_(body.is_object() ? std::move(body) : nlohmann::json::object()) {}

std::string APIError::errorDescription() const {
    std::string text;
    const auto found = body_.find("error");
    if (found != body_.end() && found->is_string()) {
        text = found->get<std::string>();
    } else {
        text = "KESTO вернул ошибку " + std::to_string(status_) + ".";
    }
    return prefixCharacters(text, 500);
}

std::optional<std::string> noticeText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure& failure) {
        auto text = failure.errorDescription();
        if (failure.native()) {
            text += " Код: " + *failure.native();
        }
        return text;
    } catch (const APIError& apiError) {
        return apiError.errorDescription();
    } catch (const Cancelled&) {
        return std::nullopt;
    } catch (...) {
        return std::string(otherError);
    }
}

bool transient(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure& failure) {
        return failure.code() == "KESTO_NETWORK" || failure.code() == "KESTO_TIMEOUT" ||
               failure.code() == "PROXY_UNREACHABLE";
    } catch (const APIError& apiError) {
        return apiError.status() >= 500;
    } catch (...) {
        return false;
    }
}

} // namespace kesto
