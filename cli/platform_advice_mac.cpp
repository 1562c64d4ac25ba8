#include "cli/platform_advice.hpp"

namespace kesto::cli {

const PlatformAdvice& platformAdvice() noexcept {
    static constexpr PlatformAdvice advice{
        .enableWanted = "Разрешите KESTO Signer в настройках macOS → Основные → Объекты входа.",
        .enableOffered = "Чтобы подписание шло после входа в macOS: настройки macOS → Основные → "
                         "Объекты входа, добавьте KESTO Signer.",
        .startBackground = "Откройте KESTO Signer или запустите kesto-signer run.",
        .stopRunningCopy = "Завершите его: значок KESTO в строке меню → «Завершить работу», "
                           "затем повторите команду.",
        .afterConnect = "Фоновое подписание без окна: kesto-signer run, или KESTO Signer в "
                        "строке меню.",
        .storeUnreachable = "недоступна: Связка ключей не отвечает",
        .storeUnreachableAdvice = "Войдите в macOS под этим пользователем; по SSH Связка ключей "
                                  "входа открывается командой security unlock-keychain.",
        .storeMissingAdvice = "Выберите связку ключей по умолчанию в приложении «Связка ключей» "
                              "(обычно «вход»).",
        .storeLockedAdvice = "Разблокируйте связку ключей входа: войдите в macOS или выполните "
                             "security unlock-keychain login.keychain.",
    };
    return advice;
}

} // namespace kesto::cli
