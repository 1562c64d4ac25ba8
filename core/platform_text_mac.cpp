#include "core/platform_text.hpp"

namespace kesto {
namespace {

// What this build runs on; each slice of a universal build names its own.
#if defined(__aarch64__)
constexpr std::string_view builtFor = "Apple Silicon";
#else
constexpr std::string_view builtFor = "Intel";
#endif

} // namespace

const PlatformText& platformText() noexcept {
    static constexpr PlatformText table{
        .readyStepTitle = "Подключение Mac",
        .certificateDescription = "Подключите токен к этому Mac.",
        .pinDescription = "PIN используется только на этом Mac.",
        .connectedTitle = "Mac подключён",
        .loginItemFailed = "Подключение сохранено. Автозапуск можно разрешить в настройках macOS → "
                           "Основные → Объекты входа.",
        .cspNotInstalled = "Установите КриптоПро CSP для macOS и драйвер вашего токена. Затем "
                           "обновите сертификаты.",
        .cspRuntime = "Не удалось загрузить установленный КриптоПро CSP. Проверьте его установку "
                      "для этого Mac.",
        .chainNotValid = "Не подтверждены доверие к сертификату или сведения об отзыве. "
                         "Проверьте корневые сертификаты УЦ, дату Mac и доступ к серверам "
                         "проверки.",
        .keychainFailed = "Не удалось открыть Связку ключей macOS. Подключение не будет "
                          "зарегистрировано без сохранения на этом Mac.",
        .keychainLocked =
            "Связка ключей заблокирована — разблокируйте её, подписание продолжится само",
        .keptAfterDelete = "",
        .serverNotSupported = "Поддержка подписи с Mac ещё не включена на сервере KESTO.",
        .deviceNameFallback = "Mac",
        .platformName = "macos",
        .header = "Подпись для Mac",
        .windowTitle = "KESTO — подпись для Mac",
        .connectButton = "Подключить Mac",
        .logoutQuestion = "Отключить этот Mac от KESTO?",
        .footerPlatform = builtFor,
        .cspMissingLabel = "Для подписи установите КриптоПро CSP для macOS и драйвер токена, затем "
                           "откройте KESTO заново.",
        .cspDownloadLink = "Установка КриптоПро для Mac",
        .pinNote = "PIN сохраняется в Связке ключей этого пользователя macOS и не передаётся в "
                   "KESTO. При подключении создаётся подпись случайного технического образца.",
        .autoStartToggle = "Запускать после входа в macOS",
        .readyHint = "На другом устройстве откройте KESTO под тем же аккаунтом и выберите подпись "
                     "через Mac. После закрытия окна программа продолжит работать в строке меню.",
        .history =
            {
                .title = "История подписей",
                .link = "Что подписал этот Mac",
                .description = "Задания, которые этот Mac получил от KESTO, новые сверху. SHA-256 "
                               "документа совпадает с указанным на странице KESTO.",
                .empty = "Этот Mac ещё не получал заданий на подпись.",
                .back = "Закрыть",
                .timeColumn = "Время",
                .kindColumn = "Документ",
                .sizeColumn = "Размер",
                .outcomeColumn = "Результат",
                .digestColumn = "SHA-256",
                .notXml = "не XML",
                .signedOutcome = "подписано",
                .failedOutcome = "не подписано",
                .interruptedOutcome = "прервано, передано как неудача",
                .refusedOutcome = "отклонено до подписи",
                .receivedOutcome = "в работе",
            },
    };
    return table;
}

} // namespace kesto
