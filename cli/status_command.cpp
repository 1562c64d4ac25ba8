#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/token_watch.hpp"
#include "app/ready_title.hpp"
#include "app/signing_state.hpp"
#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "core/caught_failure.hpp"
#include "core/failure.hpp"
#include "server/api_client.hpp"
#include "storage/job_journal.hpp"
#include "storage/platform_vault.hpp"
#include "storage/private_directory.hpp"
#include "worker/native_signer.hpp"

namespace kesto::cli {
namespace {

struct StatusView {
    std::string state; // none, pending, active, paused; locked and unknown end early
    std::string title;
    std::optional<std::string> pauseReason;
    std::optional<DeviceStatus> device;
    std::optional<std::string> deviceError;
    bool offline = false; // the service did not answer: an outage, not a failure
    bool tokenAbsent = false;
    std::size_t backlog = 0;
    std::optional<Connection> connection;
};

constexpr std::string_view storeAsks =
    "Хранилище паролей не отвечает: вероятно, оно запрашивает пароль в своём окне. Ждём ответа.";
constexpr std::string_view storeSilent =
    "Хранилище паролей не ответило вовремя: вероятно, оно ждёт пароль в своём окне. Разблокируйте "
    "его и повторите.";
// How long a script waits for the store; a person is told after the first of these and waits
// the second.
constexpr std::chrono::milliseconds scriptWait{3000};
constexpr std::chrono::milliseconds personWait{60000};

// The saved connection, read on a thread of its own: a store whose dialog holds its answer back
// must not hold the command. A read that never ends is left to end with the process. Throws
// "KEYCHAIN_SILENT" when no answer came in time; a person is told (`asking`) and waits longer.
std::optional<Connection> readWithin(bool person, const std::function<void()>& asking) {
    auto reply = std::make_shared<std::promise<std::optional<Connection>>>();
    auto answer = reply->get_future();
    std::thread([reply] {
        try {
            reply->set_value(makeConnectionVault()->load());
        } catch (...) {
            reply->set_exception(std::current_exception());
        }
    }).detach();
    if (answer.wait_for(scriptWait) == std::future_status::timeout) {
        if (!person) {
            throw SignerFailure("KEYCHAIN_SILENT");
        }
        asking();
        if (answer.wait_for(personWait) == std::future_status::timeout) {
            throw SignerFailure("KEYCHAIN_SILENT");
        }
    }
    return answer.get();
}

// Asked the way the agent asks, through a worker: the CSP stays out of this process. Without a
// smart-card service, or when the worker cannot tell in time, the key counts as present.
bool keyReachable(const CertificateInfo& certificate) {
    if (!smartCardServiceRunning()) {
        return true;
    }
    try {
        NativeSigner signer(ownExecutable(), std::chrono::seconds(2));
        return signer.keyReachable(certificate, std::stop_token{});
    } catch (...) {
        return true;
    }
}

} // namespace

// Reads without the model: its restore would start a second signing agent beside a running
// copy, and status must work while `run` holds the lock.
int runStatus(Terminal& terminal, bool json) {
    StatusView view;
    try {
        view.connection = readWithin(!json, [&] { terminal.print(std::string(storeAsks)); });
    } catch (...) {
        const auto failure = std::current_exception();
        const auto code = failureCode(failure).value_or("");
        const bool locked = code == "KEYCHAIN_LOCKED" || code == "KEYCHAIN_SILENT";
        const auto text =
            code == "KEYCHAIN_SILENT"
                ? std::string(storeSilent)
                : noticeText(failure).value_or("Не удалось прочитать сохранённое подключение.");
        if (json) {
            terminal.print(
                jsonOutput(Json{{"state", locked ? "locked" : "unknown"}, {"error", text}}));
        } else {
            terminal.error(text);
        }
        return 1;
    }
    if (view.connection && !view.connection->enrollment) {
        const auto& connection = *view.connection;
        try {
            APIClient api(ClientConfiguration::fromSettings());
            view.device = api.status(connection, std::stop_token{});
        } catch (...) {
            view.offline = unreachable(std::current_exception());
            if (!view.offline) {
                view.deviceError = noticeText(std::current_exception()).value_or("");
            }
        }
        view.backlog = pendingJobCount(supportDirectoryPath(), connection);
        view.tokenAbsent = !connection.paused && !keyReachable(connection.certificate);
    }
    using Kind = SigningState::Kind;
    const auto state = signingState(view.connection, view.device,
                                    {.waiting = view.tokenAbsent ? Waiting::token
                                                : view.offline   ? Waiting::network
                                                                 : Waiting::nothing});
    if (state.kind == Kind::none) {
        view.state = "none";
        view.title = "Компьютер не подключён";
    } else if (state.kind == Kind::enrollment) {
        view.state = "pending";
        view.title = "Подключение сохранено локально, но не завершено";
    } else {
        view.state = state.stopped() ? "paused" : "active";
        view.title = readyTitle(state);
        if (state.stopped()) {
            view.pauseReason = state.reason;
        }
    }

    if (json) {
        Json out{{"state", view.state}};
        if (view.connection) {
            out["account"] = hiddenPhone(view.connection->accountLabel);
            out["certificate"] = {
                {"subject", view.connection->certificate.subject},
                {"thumbprint", view.connection->certificate.thumbprint},
                {"validTo", formatInternetDate(view.connection->certificate.validTo)}};
            out["autoStart"] = view.connection->autoStart;
        }
        if (view.pauseReason) {
            out["pauseReason"] = *view.pauseReason;
            out["pauseMessage"] = messageForCode(*view.pauseReason);
        }
        if (view.device) {
            out["device"] = {{"name", view.device->name},
                             {"online", view.device->online},
                             {"paused", view.device->paused}};
        }
        if (view.deviceError) {
            out["deviceError"] = *view.deviceError;
        }
        if (view.tokenAbsent) {
            out["waiting"] = "token";
        } else if (view.offline) {
            out["waiting"] = "network";
        }
        if (view.state == "active" || view.state == "paused") {
            out["journalBacklog"] = view.backlog;
        }
        terminal.print(jsonOutput(out));
    } else {
        terminal.print(view.title + ".");
        if (view.connection) {
            const auto& connection = *view.connection;
            terminal.print("Аккаунт: " + hiddenPhone(connection.accountLabel));
            terminal.print("Сертификат: " + connection.certificate.subject + " (" +
                           shortThumbprint(connection.certificate.thumbprint) + "), действует до " +
                           formatDay(connection.certificate.validTo));
        }
        if (view.pauseReason) {
            terminal.error("Причина: " + messageForCode(*view.pauseReason));
        }
        if (view.device) {
            terminal.print("В KESTO: «" + view.device->name + "», " +
                           (view.device->online ? "на связи" : "не на связи") +
                           (view.device->paused ? ", приостановлен" : ""));
        }
        if (view.deviceError) {
            terminal.error("KESTO: " + *view.deviceError);
        }
        if (view.state == "active" || view.state == "paused") {
            terminal.print(view.backlog == 0
                               ? "Журнал: все результаты переданы в KESTO."
                               : "Журнал: не переданы в KESTO — " + std::to_string(view.backlog));
        }
        if (view.state == "none") {
            terminal.print("Подключить: kesto-signer connect.");
        } else if (view.state == "pending") {
            terminal.print("Завершить подключение: kesto-signer connect (СМС и PIN не нужны).");
        }
    }
    return view.state == "active" && !view.deviceError && !view.offline && !view.tokenAbsent ? 0
                                                                                             : 1;
}

} // namespace kesto::cli
