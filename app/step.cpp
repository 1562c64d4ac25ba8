#include "app/step.hpp"

#include "core/platform_text.hpp"

namespace kesto {

std::optional<Step> stepFromRaw(int raw) noexcept {
    if (raw < 0 || raw >= static_cast<int>(allSteps.size())) {
        return std::nullopt;
    }
    return allSteps[static_cast<std::size_t>(raw)];
}

std::string_view stepLabel(Step step) noexcept {
    switch (step) {
    case Step::phone:
        return "Телефон";
    case Step::sms:
        return "Код из СМС";
    case Step::certificate:
        return "Сертификат";
    case Step::pin:
        return "PIN токена";
    case Step::ready:
        return "Готово";
    }
    return {};
}

std::string_view stepTitle(Step step) noexcept {
    switch (step) {
    case Step::phone:
        return "Вход в KESTO";
    case Step::sms:
        return "Введите код из СМС";
    case Step::certificate:
        return "Выберите сертификат";
    case Step::pin:
        return "Введите PIN токена";
    case Step::ready:
        return platformText().readyStepTitle;
    }
    return {};
}

std::string_view stepDescription(Step step) noexcept {
    switch (step) {
    case Step::phone:
        return "Укажите номер вашего аккаунта KESTO.";
    case Step::sms:
        return "Код отправлен на ваш телефон.";
    case Step::certificate:
        return platformText().certificateDescription;
    case Step::pin:
        return platformText().pinDescription;
    case Step::ready:
        return "Статус компьютера, который создаёт подпись.";
    }
    return {};
}

std::string_view factorLabel(std::string_view method) noexcept {
    if (method == "google") {
        return "Приложение-аутентификатор";
    }
    if (method == "telegram") {
        return "Telegram";
    }
    return "Резервный код";
}

} // namespace kesto
