#include "app/ready_title.hpp"

#include "core/failure.hpp"
#include "core/platform_text.hpp"

namespace kesto {

std::string readyTitle(const SigningState& state) {
    using Kind = SigningState::Kind;
    switch (state.kind) {
    case Kind::storeLocked:
        return messageForCode("KEYCHAIN_LOCKED");
    case Kind::enrollment:
        return "Подключение сохранено локально";
    case Kind::paused:
    case Kind::revoked:
        return "Подписание приостановлено";
    case Kind::tokenAbsent:
        return "Вставьте токен с сертификатом «" + state.certificate + "»";
    case Kind::noNetwork:
        return std::string(waitingForNetwork);
    case Kind::active:
        return std::string(platformText().connectedTitle);
    case Kind::none:
    case Kind::confirming:
        break;
    }
    return "Ожидаем подтверждение связи с KESTO";
}

} // namespace kesto
