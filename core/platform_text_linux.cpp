#include "core/platform_text.hpp"

namespace kesto {

const PlatformText& platformText() noexcept {
    static constexpr PlatformText table{
        .readyStepTitle = "Подключение компьютера",
        .certificateDescription = "Подключите токен к этому компьютеру.",
        .pinDescription = "PIN используется только на этом компьютере.",
        .connectedTitle = "Компьютер подключён",
        .loginItemFailed = "Подключение сохранено. Автозапуск можно включить в настройках "
                           "автозапуска рабочего стола.",
        .cspNotInstalled = "Установите КриптоПро CSP для Linux и драйвер вашего токена. Затем "
                           "обновите сертификаты.",
        .cspRuntime = "Не удалось загрузить установленный КриптоПро CSP. Проверьте его установку "
                      "на этом компьютере.",
        .chainNotValid = "Не подтверждены доверие к сертификату или сведения об отзыве. "
                         "Проверьте корневые сертификаты УЦ, дату компьютера и доступ к серверам "
                         "проверки.",
        .keychainFailed = "Не удалось открыть хранилище паролей (Secret Service). Подключение не "
                          "будет зарегистрировано без сохранения на этом компьютере.",
        .keychainLocked =
            "Хранилище паролей заблокировано — разблокируйте его, подписание продолжится само",
        .keptAfterDelete = " Некоторые хранилища паролей оставляют удалённые записи у себя: в "
                           "KeePassXC очистите корзину и историю записей.",
        .serverNotSupported = "Поддержка подписи с Linux ещё не включена на сервере KESTO.",
        .deviceNameFallback = "Linux",
        .platformName = "linux",
        .header = "Подпись для Linux",
        .windowTitle = "KESTO — подпись для Linux",
        .connectButton = "Подключить компьютер",
        .logoutQuestion = "Отключить этот компьютер от KESTO?",
        .footerPlatform = "Linux",
        .cspMissingLabel = "Для подписи установите КриптоПро CSP для Linux и драйвер токена, затем "
                           "откройте KESTO заново.",
        .cspDownloadLink = "Установка КриптоПро для Linux",
        .pinNote = "PIN сохраняется в хранилище паролей этого пользователя (Secret Service) и не "
                   "передаётся в KESTO. При подключении создаётся подпись случайного технического "
                   "образца.",
        .autoStartToggle = "Запускать после входа в систему",
        .readyHint = "На другом устройстве откройте KESTO под тем же аккаунтом и выберите подпись "
                     "через компьютер. После закрытия окна программа продолжит работать в фоне.",
        .history =
            {
                .title = "История подписей",
                .link = "Что подписал этот компьютер",
                .description =
                    "Задания, которые этот компьютер получил от KESTO, новые сверху. SHA-256 "
                    "документа совпадает с указанным на странице KESTO.",
                .empty = "Этот компьютер ещё не получал заданий на подпись.",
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
