#include "cli/doctor.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <sys/stat.h>

#include "cli/display.hpp"
#include "cli/platform_advice.hpp"
#include "cli/startup_entries.hpp"
#include "core/failure.hpp"
#include "core/settings.hpp"
#include "server/service_probe.hpp"
#include "storage/job_journal.hpp"
#include "storage/lock_holder.hpp"
#include "storage/platform_vault.hpp"
#include "storage/private_directory.hpp"
#include "storage/secret_store_probe.hpp"
#include "storage/secret_store_provider.hpp"
#include "worker/bridge/library_trust.hpp"
#include "worker/native_signer.hpp"

namespace kesto::cli {
namespace {

namespace fs = std::filesystem;
using bridge::CheckedLibrary;
using bridge::LibraryTrust;

constexpr const char* cspPiece = "КриптоПро CSP";
constexpr long tolerableSkewSeconds = 120;

std::string octal(mode_t mode) {
    char text[8] = {};
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string withNative(const SignerFailure& failure) {
    auto text = failure.errorDescription();
    if (failure.native()) {
        text += " Код: " + *failure.native();
    }
    return text;
}

std::string why(const CheckedLibrary& library) {
    switch (library.trust()) {
    case LibraryTrust::relative:
        return "путь к библиотеке не абсолютный";
    case LibraryTrust::notRegular:
        return "это не обычный файл";
    case LibraryTrust::writable:
        return "файл доступен для записи группе или остальным";
    case LibraryTrust::notRoot:
        return "файл принадлежит не root";
    case LibraryTrust::unresolved:
        return "не удалось определить, где лежит файл";
    case LibraryTrust::folder:
        return "папку " + library.folder() +
               " может изменить не только root (она не принадлежит root или открыта для записи)";
    case LibraryTrust::trusted:
    case LibraryTrust::missing:
        break;
    }
    return "";
}

// The library file, checked as the loader checks it: present and trusted decide whether loading
// is tried at all.
bool checkLibrary(DoctorReport& report) {
    const auto path = settings::cspLibraryPath();
    const CheckedLibrary library(path);
    if (library.trust() == LibraryTrust::missing) {
        report.add({"csp.present", CheckState::failed, cspPiece, "библиотека не найдена: " + path,
                    messageForCode("CSP_NOT_INSTALLED")});
        report.add({"csp.trust", CheckState::skipped, cspPiece,
                    "проверка доверия не выполнялась: нет библиотеки", ""});
        return false;
    }
    report.add({"csp.present", CheckState::ok, cspPiece, "библиотека найдена: " + path, ""});
    const std::string found =
        "владелец uid " + std::to_string(library.owner()) + ", права " + octal(library.mode());
    if (library.trust() != LibraryTrust::trusted) {
        report.add({"csp.trust", CheckState::failed, cspPiece,
                    "проверка доверия не пройдена: " + why(library) + " (" + found + ")",
                    "Библиотека должна принадлежать root и быть закрыта для записи, как и каждая "
                    "папка на пути к ней (chown root и chmod go-w). " +
                        messageForCode("CSP_RUNTIME_UNTRUSTED")});
        return false;
    }
    report.add(
        {"csp.trust", CheckState::ok, cspPiece, "проверка доверия пройдена (" + found + ")", ""});
    return true;
}

struct Inspection {
    std::optional<Json> certificates;
    std::optional<SignerFailure> failure;
    bool workerFailed = false; // the worker itself, not the CSP
};

Inspection inspect() {
    Inspection inspection;
    try {
        const NativeSigner signer;
        auto reply = signer.run(Json{{"action", "inspect"}}, std::stop_token{});
        if (!reply.inspection) {
            throw SignerFailure("RESPONSE_FORMAT");
        }
        inspection.certificates = std::move(*reply.inspection);
    } catch (const SignerFailure& failure) {
        inspection.failure = failure;
    } catch (...) {
        inspection.failure = SignerFailure("CRYPTO_FAILED");
        inspection.workerFailed = true;
    }
    return inspection;
}

bool isLoaderCode(const std::string& code) {
    return code.starts_with("CSP_");
}

void checkLoadAndCertificates(DoctorReport& report, bool libraryUsable,
                              const std::optional<Connection>& saved) {
    constexpr const char* certificatesPiece = "Сертификаты";
    if (!libraryUsable) {
        report.add({"csp.load", CheckState::skipped, cspPiece,
                    "загрузка не проверялась: библиотека не прошла проверку", ""});
        report.add({"certificates", CheckState::skipped, certificatesPiece,
                    "не проверялись: КриптоПро CSP недоступен", ""});
        return;
    }
    const auto inspection = inspect();
    if (inspection.failure &&
        (isLoaderCode(inspection.failure->code()) || inspection.workerFailed ||
         inspection.failure->code() == "CRYPTO_TIMEOUT")) {
        report.add({"csp.load", CheckState::failed, cspPiece,
                    "библиотека не загружается (" + inspection.failure->code() + ")",
                    withNative(*inspection.failure)});
        report.add({"certificates", CheckState::skipped, certificatesPiece,
                    "не проверялись: КриптоПро CSP не загружается", ""});
        return;
    }
    report.add({"csp.load", CheckState::ok, cspPiece, "библиотека загружается", ""});
    if (inspection.failure) {
        report.add({"certificates", CheckState::failed, certificatesPiece,
                    "личное хранилище не читается (" + inspection.failure->code() + ")",
                    withNative(*inspection.failure)});
        return;
    }
    const auto& list = *inspection.certificates;
    if (list.empty()) {
        report.add({"certificates", CheckState::failed, certificatesPiece,
                    "нет сертификатов ГОСТ с закрытым ключом",
                    "Подключите токен и проверьте личное хранилище КриптоПро."});
        return;
    }
    const auto current = now();
    for (const auto& item : list) {
        const auto thumbprint = item.value("thumbprint", "");
        const auto subject = item.value("subject", "");
        const auto validFrom = dateFromReference(item.value("validFrom", 0.0));
        const auto validTo = dateFromReference(item.value("validTo", 0.0));
        std::string piece = "Сертификат «" + subject + "» (" + shortThumbprint(thumbprint) + ")";
        if (saved && saved->certificate.thumbprint == thumbprint) {
            piece += ", выбран для подписи";
        }
        const auto problem = item.value("problem", "");
        if (problem.empty()) {
            report.add({"certificate", CheckState::ok, piece,
                        "действует до " + formatDay(validTo) + ", цепочка подтверждена", ""});
        } else if (problem == "CERTIFICATE_EXPIRED") {
            const bool early = current < validFrom;
            report.add({"certificate", CheckState::failed, piece,
                        early ? "ещё не действует: срок с " + formatDay(validFrom)
                              : "срок действия истёк " + formatDay(validTo),
                        "Выберите действующий сертификат или получите новый в удостоверяющем "
                        "центре; проверьте дату компьютера."});
        } else {
            const SignerFailure failure(problem, item.value("native", ""));
            report.add({"certificate", CheckState::failed, piece,
                        problem == "CERTIFICATE_CHAIN_NOT_VALID"
                            ? "цепочка сертификатов не подтверждена (Код: " +
                                  item.value("native", "") + ")"
                            : "не годится для подписи (" + problem + ")",
                        failure.errorDescription()});
        }
    }
}

// The secret store, and the saved connection read from it when it is open.
std::optional<Connection> checkSecretStore(DoctorReport& report, bool& readable) {
    constexpr const char* piece = "Хранилище паролей";
    readable = false;
    if (const auto provider = secretStoreProvider()) {
        report.add({"secret-store.provider", provider->need ? CheckState::warning : CheckState::ok,
                    piece,
                    "служба: " + provider->name +
                        (provider->keepsDeleted ? " (удалённые записи остаются в её корзине и "
                                                  "истории)"
                                                : ""),
                    provider->need ? "Установите " + *provider->need + "." : ""});
    }
    switch (probeSecretStore()) {
    case SecretStoreState::unreachable:
        report.add({"secret-store", CheckState::failed, piece,
                    std::string(platformAdvice().storeUnreachable),
                    std::string(platformAdvice().storeUnreachableAdvice)});
        return std::nullopt;
    case SecretStoreState::noCollection:
        report.add({"secret-store", CheckState::failed, piece, "нет связки ключей по умолчанию",
                    std::string(platformAdvice().storeMissingAdvice)});
        return std::nullopt;
    case SecretStoreState::locked:
        report.add({"secret-store", CheckState::failed, piece, "заблокировано",
                    std::string(platformAdvice().storeLockedAdvice)});
        return std::nullopt;
    case SecretStoreState::ready:
        break;
    }
    try {
        auto vault = makeConnectionVault();
        auto saved = vault->load();
        report.add({"secret-store", CheckState::ok, piece, "доступно и разблокировано", ""});
        readable = true;
        return saved;
    } catch (const SignerFailure& failure) {
        report.add({"secret-store", CheckState::failed, piece,
                    "сохранённое подключение не читается (" + failure.code() + ")",
                    failure.errorDescription()});
    } catch (const std::exception&) {
        report.add({"secret-store", CheckState::failed, piece, "сохранённое подключение повреждено",
                    "Выполните kesto-signer logout и подключите компьютер заново."});
    }
    return std::nullopt;
}

std::string chainText(const ServiceProbe& probe) {
    std::string text;
    for (const auto& [subject, issuer] : probe.presented) {
        text += text.empty() ? "" : "; ";
        text += "«" + subject + "», выдан «" + issuer + "»";
    }
    return text;
}

// How the service is reached: the route the system's settings chose and where they came from.
void reportProxy(DoctorReport& report, const ServiceProbe& probe, const char* piece) {
    report.add({"service.proxy", CheckState::ok, piece,
                (probe.proxy == "напрямую" ? std::string("без прокси, напрямую")
                                           : "через прокси " + probe.proxy) +
                    " (источник: " + probe.proxySource + ")",
                ""});
}

void skipRest(DoctorReport& report, const char* piece) {
    report.add({"service.tls", CheckState::skipped, piece, "TLS не проверялся", ""});
    report.add({"service.clock", CheckState::skipped, piece, "время не сверялось", ""});
}

void checkService(DoctorReport& report) {
    constexpr const char* piece = "Сервис KESTO";
    const auto configuration = ClientConfiguration::fromSettings();
    const auto& origin = configuration.origin;
    const auto probe = probeService(configuration);
    using Outcome = ServiceProbe::Outcome;
    if (probe.outcome == Outcome::caFileRefused) {
        report.add({"service.ca-file", CheckState::failed, piece,
                    "файл корневого сертификата организации не принят: " + probe.detail,
                    messageForCode("CA_FILE_REFUSED")});
        report.add({"service.reachable", CheckState::skipped, piece,
                    "не проверялся: файл сертификата организации не принят", ""});
        skipRest(report, piece);
        return;
    }
    reportProxy(report, probe, piece);
    switch (probe.outcome) {
    case Outcome::proxyUnreachable:
        report.add({"service.reachable", CheckState::failed, piece,
                    "прокси-сервер " + probe.proxy + " недоступен (" + probe.detail + ")",
                    messageForCode("PROXY_UNREACHABLE")});
        skipRest(report, piece);
        return;
    case Outcome::proxyRefused:
        report.add({"service.reachable", CheckState::failed, piece,
                    "прокси-сервер " + probe.proxy + " не пропустил соединение (ответ " +
                        std::to_string(probe.proxyStatus) + ")",
                    messageForCode(probe.proxyStatus == 407 || probe.proxyStatus == 401
                                       ? "PROXY_AUTH_REQUIRED"
                                       : "PROXY_REFUSED")});
        skipRest(report, piece);
        return;
    case Outcome::unreachable:
    case Outcome::timedOut:
        report.add({"service.reachable", CheckState::failed, piece,
                    (probe.outcome == Outcome::timedOut ? "не ответил вовремя: " : "недоступен: ") +
                        origin + " (" + probe.detail + ")",
                    messageForCode("KESTO_NETWORK")});
        skipRest(report, piece);
        return;
    case Outcome::untrusted: {
        report.add({"service.reachable", CheckState::ok, piece, "отвечает: " + origin, ""});
        std::string text = "сертификат сервера не подтверждён (" + probe.detail + ")";
        if (!probe.failedIssuer.empty()) {
            text += "; сертификат выдан «" + probe.failedIssuer +
                    "» — это не публичный центр сертификации, которому доверяет система";
        }
        if (!probe.presented.empty()) {
            text += "; цепочка сервера: " + chainText(probe);
        }
        report.add({"service.tls", CheckState::failed, piece, text,
                    "Проверьте дату и время компьютера и корневые сертификаты системы "
                    "(пакет ca-certificates). Если соединение проверяет шлюз вашей организации, "
                    "положите её корневой сертификат в " +
                        settings::defaultOrganisationCAFile() +
                        " или укажите файл в переменной KESTO_CA_FILE."});
        report.add({"service.clock", CheckState::skipped, piece, "время не сверялось", ""});
        return;
    }
    case Outcome::answered:
    case Outcome::caFileRefused:
        break;
    }
    report.add({"service.reachable", CheckState::ok, piece, "отвечает: " + origin, ""});
    const auto chain =
        probe.presented.empty() ? std::string() : "; цепочка сервера: " + chainText(probe);
    // Trusted through the organisation's file is no fault, but worth saying: an inspecting
    // gateway looks exactly like this.
    const auto root = probe.anchor.empty() ? std::string() : " корнем «" + probe.anchor + "»";
    report.add({"service.tls", CheckState::ok, piece,
                "сертификат сервера подтверждён" + root +
                    (probe.anchoredByOrganisation
                         ? " из файла организации " + configuration.extraCAFile +
                               " — это не публичный центр сертификации, которому доверяет система"
                         : std::string()) +
                    chain,
                ""});
    if (!probe.skewSeconds) {
        report.add({"service.clock", CheckState::warning, piece,
                    "сервер не сообщил время (нет заголовка Date)", ""});
    } else if (std::labs(*probe.skewSeconds) > tolerableSkewSeconds) {
        report.add({"service.clock", CheckState::failed, piece,
                    "часы компьютера расходятся с сервером на " +
                        std::to_string(std::labs(*probe.skewSeconds)) + " с",
                    "Включите синхронизацию времени: timedatectl set-ntp true."});
    } else {
        report.add(
            {"service.clock", CheckState::ok, piece,
             "часы сверены, расхождение " + std::to_string(std::labs(*probe.skewSeconds)) + " с",
             ""});
    }
}

void checkConnection(DoctorReport& report, bool readable, const std::optional<Connection>& saved,
                     const fs::path& root) {
    constexpr const char* piece = "Подключение";
    if (!readable) {
        report.add({"connection", CheckState::skipped, piece,
                    "не проверялось: хранилище паролей недоступно", ""});
        return;
    }
    if (!saved) {
        report.add({"connection", CheckState::warning, piece, "компьютер не подключён",
                    "Подключите его: kesto-signer connect."});
        return;
    }
    const auto account = hiddenPhone(saved->accountLabel);
    if (saved->enrollment) {
        report.add({"connection", CheckState::warning, piece,
                    "сохранено, но не завершено (аккаунт " + account + ")",
                    "Завершите его: kesto-signer connect (СМС и PIN не нужны)."});
        return;
    }
    const auto backlog = pendingJobCount(root, *saved);
    const auto journal =
        backlog == 0 ? std::string("журнал пуст") : "в журнале заданий: " + std::to_string(backlog);
    if (saved->paused) {
        report.add({"connection", CheckState::failed, piece,
                    "подписание приостановлено (аккаунт " + account + ", " + journal +
                        "): " + messageForCode(saved->pauseReason.value_or("SIGNING_PAUSED")),
                    "Устраните причину, затем выполните kesto-signer logout и подключите "
                    "компьютер заново."});
        return;
    }
    report.add({"connection", CheckState::ok, piece,
                "активно (аккаунт " + account + ", " + journal + ")", ""});
}

void checkStartup(DoctorReport& report, const std::optional<Connection>& saved) {
    constexpr const char* piece = "Автозапуск";
    const auto entries = startupEntries();
    std::string found;
    if (entries.autostart && entries.autostartState == LoginItemState::disabled) {
        report.add({"autostart", CheckState::warning, piece,
                    "запись запуска при входе в систему отключена в настройках (" +
                        entries.autostart->string() + ")",
                    "Включите её в настройках автозапуска рабочего стола, если подписание "
                    "должно начинаться при входе."});
        return;
    }
    if (entries.autostart && entries.autostartState == LoginItemState::stale) {
        report.add({"autostart", CheckState::warning, piece,
                    "запись запуска при входе в систему запускает другую программу (" +
                        entries.autostart->string() + ")",
                    "Запустите KESTO Signer: он исправит запись."});
        return;
    }
    if (entries.autostart) {
        found = "запуск при входе в систему включён (" + entries.autostart->string() + ")";
    }
    if (entries.systemdUnit) {
        found += found.empty() ? "" : "; ";
        found += "служба systemd kesto-signer включена";
    }
    if (!found.empty()) {
        report.add({"autostart", CheckState::ok, piece, found, ""});
        return;
    }
    const bool wanted = saved && !saved->enrollment && !saved->paused;
    if (wanted && saved->autoStart) {
        report.add({"autostart", CheckState::warning, piece,
                    "выбран при подключении, но записи автозапуска нет",
                    std::string(platformAdvice().enableWanted)});
    } else if (wanted) {
        report.add({"autostart", CheckState::warning, piece, "не включён",
                    std::string(platformAdvice().enableOffered)});
    } else {
        report.add({"autostart", CheckState::ok, piece, "не включён", ""});
    }
}

void checkRunningCopy(DoctorReport& report, const std::optional<Connection>& saved,
                      const fs::path& root) {
    constexpr const char* piece = "Программа";
    const auto holder = lockHolder(root);
    if (holder) {
        std::string text = "запущена";
        if (holder->pid != 0) {
            text += ": процесс " + std::to_string(holder->pid);
            if (!holder->command.empty()) {
                text += " (" + holder->command + ")";
            }
        }
        report.add({"lock", CheckState::ok, piece, text, ""});
        return;
    }
    if (saved && !saved->enrollment && !saved->paused) {
        report.add({"lock", CheckState::warning, piece, "не запущена: фоновое подписание не идёт",
                    std::string(platformAdvice().startBackground)});
        return;
    }
    report.add({"lock", CheckState::ok, piece, "не запущена", ""});
}

fs::path supportPath() {
    try {
        return supportDirectoryPath();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

DoctorReport runDoctor() {
    DoctorReport report;
    const bool libraryUsable = checkLibrary(report);
    // The connection is read first so that its certificate can be marked in the list, but
    // reported in its own place.
    DoctorReport storeLines;
    bool readable = false;
    const auto saved = checkSecretStore(storeLines, readable);
    checkLoadAndCertificates(report, libraryUsable, saved);
    for (auto& line : storeLines.lines) {
        report.add(std::move(line));
    }
    checkService(report);
    const auto root = supportPath();
    checkConnection(report, readable, saved, root);
    checkStartup(report, saved);
    checkRunningCopy(report, saved, root);
    return report;
}

} // namespace kesto::cli
