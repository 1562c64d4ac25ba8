#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/model_session.hpp"
#include "cli/platform_advice.hpp"
#include "cli/signal_watch.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"

namespace kesto::cli {
namespace {

// The typed code in the model's six entries, one character each and the rest in the last, so
// that the entries join to exactly what was typed and the model judges it.
std::array<std::string, 6> codeEntries(const std::string& code) {
    std::array<std::string, 6> entries;
    for (std::size_t i = 0; i < entries.size() && i < code.size(); ++i) {
        entries[i] = i + 1 < entries.size() ? code.substr(i, 1) : code.substr(i);
    }
    return entries;
}

class ConnectWizard {
public:
    ConnectWizard(Terminal& terminal, AppModel& model) : terminal_(terminal), model_(model) {}

    int run();

private:
    void heading();
    bool phone();
    bool sms();
    bool secondFactor();
    bool certificate();
    bool pin();
    void waitForResend();
    void connected();

    Terminal& terminal_;
    AppModel& model_;
    std::optional<Step> shown_;
    std::optional<bool> autoStart_;
};

void ConnectWizard::heading() {
    if (shown_ == model_.step()) {
        return;
    }
    shown_ = model_.step();
    const auto number = static_cast<int>(model_.step()) + 1;
    terminal_.print("");
    terminal_.print("Шаг " + std::to_string(number) + " из 5. " + model_.title());
    terminal_.print(model_.description());
}

void ConnectWizard::waitForResend() {
    // Only a request that the wait alone holds back is worth the wait.
    if (!model_.canRequestSMS(std::max(now(), model_.retryAt()))) {
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(model_.retryAt() - now());
    if (left.count() > 0) {
        terminal_.print("Новый код можно запросить через " + std::to_string(left.count() + 1) +
                        " с. Ждём…");
        std::this_thread::sleep_until(std::chrono::system_clock::now() + left +
                                      std::chrono::seconds(1));
    }
}

bool ConnectWizard::phone() {
    const auto digits = terminal_.readPhone("Номер телефона: ");
    if (!digits) {
        return false;
    }
    model_.setDigits(*digits);
    waitForResend();
    model_.requestSMS();
    waitIdle(terminal_, model_, "Отправляем СМС…");
    return true;
}

bool ConnectWizard::secondFactor() {
    const auto& methods = model_.factorMethods();
    if (methods.size() > 1) {
        terminal_.print("Второй фактор:");
        for (std::size_t i = 0; i < methods.size(); ++i) {
            terminal_.print("  " + std::to_string(i + 1) + ") " +
                            std::string(factorLabel(methods[i])));
        }
        const auto answer = terminal_.readLine("Способ [1]: ");
        if (!answer) {
            return false;
        }
        std::size_t index = 1;
        try {
            index = answer->empty() ? 1 : std::stoul(*answer);
        } catch (const std::exception&) {
            index = 0;
        }
        if (index < 1 || index > methods.size()) {
            terminal_.error("Выберите номер из списка.");
            return true;
        }
        model_.setFactorMethod(methods[index - 1]);
    } else {
        terminal_.print("Способ: " + std::string(factorLabel(model_.factorMethod())));
    }
    const auto& method = model_.factorMethod();
    std::string prompt = "Дополнительный код";
    if (method == "telegram") {
        prompt += " (пустая строка — отправить код в Telegram)";
    }
    auto code = terminal_.readSecret(prompt + ": ");
    if (!code) {
        return false;
    }
    if (code->empty() && method == "telegram") {
        model_.setFactorCode("");
        model_.verifySMS(true);
        waitIdle(terminal_, model_, "Отправляем код в Telegram…");
        return true;
    }
    if (code->empty()) {
        return true;
    }
    model_.setFactorCode(*code);
    wipe(*code);
    model_.verifySMS();
    waitIdle(terminal_, model_, "Проверяем код…");
    return true;
}

bool ConnectWizard::sms() {
    if (model_.canVerify() && !model_.factorMethods().empty()) {
        return secondFactor();
    }
    const auto code = terminal_.readLine("Код из СМС (пустая строка — отправить код ещё раз): ");
    if (!code) {
        return false;
    }
    if (code->empty()) {
        waitForResend();
        model_.requestSMS();
        waitIdle(terminal_, model_, "Отправляем СМС…");
        return true;
    }
    model_.setOtp(codeEntries(*code));
    if (model_.canVerify() && !model_.factorMethods().empty()) {
        return secondFactor();
    }
    model_.verifySMS();
    waitIdle(terminal_, model_, "Проверяем код…");
    return true;
}

bool ConnectWizard::certificate() {
    const auto& list = model_.certificates();
    if (list.empty()) {
        const auto answer =
            terminal_.readLine("Подключите токен и нажмите Enter, чтобы обновить список: ");
        if (!answer) {
            return false;
        }
        model_.refreshCertificates();
        waitIdle(terminal_, model_, "Читаем сертификаты…");
        return true;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& item = list[i];
        terminal_.print("  " + std::to_string(i + 1) + ") " + item.subject + " — действует до " +
                        formatDay(item.validTo) + " (" + shortThumbprint(item.thumbprint) + ")");
    }
    const auto answer = terminal_.readLine(
        list.size() == 1 ? "Сертификат [1]: "
                         : "Сертификат (1–" + std::to_string(list.size()) + ") [1]: ");
    if (!answer) {
        return false;
    }
    std::size_t index = 0;
    try {
        index = answer->empty() ? 1 : std::stoul(*answer);
    } catch (const std::exception&) {
        index = 0;
    }
    if (index < 1 || index > list.size()) {
        terminal_.error("Выберите номер из списка.");
        return true;
    }
    model_.setSelectedThumb(list[index - 1].thumbprint);
    model_.setStep(Step::pin);
    return true;
}

bool ConnectWizard::pin() {
    auto typed = terminal_.readSecret("PIN токена: ");
    if (!typed) {
        return false;
    }
    model_.setPin(*typed);
    wipe(*typed);
    if (!model_.canConnect()) {
        model_.connect();
        printNotice(terminal_, model_);
        return true;
    }
    // Asked once: a second PIN attempt does not ask again.
    if (!autoStart_) {
        autoStart_ = terminal_.confirm(std::string(platformText().autoStartToggle) + "?", false);
        if (!autoStart_) {
            model_.setPin(std::string());
            return false;
        }
    }
    model_.setAutoStart(*autoStart_);
    model_.connect();
    waitIdle(terminal_, model_, "Проверяем токен и подключаем компьютер…");
    if (model_.step() == Step::pin) {
        const auto again = terminal_.confirm("Ввести PIN ещё раз?", false);
        return again.value_or(false);
    }
    return true;
}

void ConnectWizard::connected() {
    terminal_.print("Компьютер подключён к KESTO. Состояние: " + model_.readyTitle() + ".");
    terminal_.print(std::string(platformAdvice().afterConnect));
}

int ConnectWizard::run() {
    // Restoring finishes a pairing left pending; that is this command's success, not a
    // connection made before.
    bool wasPending = false;
    const auto watch = QObject::connect(&model_, &AppModel::changed, &model_, [&] {
        wasPending = wasPending || (model_.connection() && model_.connection()->enrollment);
    });
    terminal_.progress("Проверяем сохранённое подключение…");
    QCoro::waitFor(model_.restore());
    QObject::disconnect(watch);
    printNotice(terminal_, model_);
    // Before any question: a locked store could not save the pairing at its very end.
    if (model_.storeLocked()) {
        model_.unlockStore();
        waitIdle(terminal_, model_, "Ждём разблокировки хранилища паролей…");
        if (model_.storeLocked() || model_.noticeError()) {
            return 1;
        }
    }
    if (model_.connection()) {
        if (model_.connection()->enrollment) {
            terminal_.error("Подключение сохранено, но не завершено. Повторите команду позже.");
            return 1;
        }
        if (wasPending) {
            connected();
            return 0;
        }
        terminal_.print("Компьютер уже подключён. Состояние: " + model_.readyTitle() + ".");
        terminal_.print("Отключить его: kesto-signer logout.");
        return 0;
    }
    if (!model_.cspInstalled()) {
        terminal_.error(messageForCode("CSP_NOT_INSTALLED"));
        return 1;
    }
    for (;;) {
        heading();
        bool going = true;
        switch (model_.step()) {
        case Step::phone:
            going = phone();
            break;
        case Step::sms:
            going = sms();
            break;
        case Step::certificate:
            going = certificate();
            break;
        case Step::pin:
            going = pin();
            break;
        case Step::ready: {
            const auto& connection = model_.connection();
            if (connection && !connection->enrollment) {
                connected();
                return 0;
            }
            terminal_.print("Завершить подключение можно командой kesto-signer connect.");
            return 1;
        }
        }
        if (!going) {
            terminal_.error("Подключение прервано.");
            return 1;
        }
    }
}

} // namespace

int connectWizard(Terminal& terminal, AppModel& model) {
    return ConnectWizard(terminal, model).run();
}

int runConnect(Terminal& terminal) {
    leaveOnSignal();
    ModelSession session(true);
    const int status = connectWizard(terminal, session.model());
    session.shutdown();
    return status;
}

} // namespace kesto::cli
