/*
 * Decides, from the step and the model, what the main button says, whether it can be pressed and
 * where going back leads. The functions keep no state, so their answers hold only for the moment
 * of the call.
 */
#include "ui/window/primary_action.hpp"

#include "app/app_model.hpp"
#include "core/platform_text.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {

QString primaryTitle(Step step) {
    switch (step) {
    case Step::phone:
        return QStringLiteral("Получить код");
    case Step::sms:
        return QStringLiteral("Войти");
    case Step::certificate:
        return QStringLiteral("Продолжить");
    case Step::pin:
        return qtext(platformText().connectButton);
    case Step::ready:
        return QStringLiteral("Закрыть окно");
    }
    return {};
}

bool primaryDisabled(const AppModel& model, Date now) {
    // Busy comes first and disables the button on every step, even the ready step, which otherwise
    // always allows it.
    if (model.busy()) {
        return true;
    }
    switch (model.step()) {
    case Step::phone:
        return !model.canRequestSMS(now);
    case Step::sms:
        return !model.canVerify();
    case Step::certificate:
        return model.selectedThumb().empty();
    case Step::pin:
        return !model.canConnect();
    case Step::ready:
        return false;
    }
    // Reached only for a value outside the enumeration; the button is then disabled.
    return true;
}

std::optional<Step> backTarget(Step step) {
    switch (step) {
    case Step::sms:
        return Step::phone;
    case Step::pin:
        return Step::certificate;
    // The phone, certificate and ready steps have no way back.
    default:
        return std::nullopt;
    }
}

} // namespace kesto::ui
