#include "cli/platform_advice.hpp"

namespace kesto::cli {

const PlatformAdvice& platformAdvice() noexcept {
    static constexpr PlatformAdvice advice{
        .enableWanted = "Включите службу: systemctl --user enable --now kesto-signer.",
        .enableOffered = "Чтобы подписание шло без входа в окно: systemctl --user enable --now "
                         "kesto-signer.",
        .startBackground =
            "Запустите kesto-signer run или службу: systemctl --user start kesto-signer.",
        .stopRunningCopy = "Закройте его окно или остановите службу: systemctl --user stop "
                           "kesto-signer, затем повторите команду.",
        .afterConnect = "Фоновое подписание без окна: kesto-signer run, или служба "
                        "systemd: systemctl --user enable --now kesto-signer.",
        .storeUnreachable = "недоступно: нет Secret Service в сеансе D-Bus",
        .storeUnreachableAdvice = "Запустите службу хранилища паролей (например, gnome-keyring) в "
                                  "сеансе пользователя; по SSH нужен сеанс D-Bus пользователя.",
        .storeMissingAdvice = "Создайте связку ключей по умолчанию в приложении «Пароли и ключи».",
        .storeLockedAdvice =
            "Хранилище паролей заблокировано — разблокируйте его, подписание продолжится само.",
    };
    return advice;
}

} // namespace kesto::cli
