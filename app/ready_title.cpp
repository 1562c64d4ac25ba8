#include "app/ready_title.hpp"

#include "core/failure.hpp"
#include "core/platform_text.hpp"

namespace kesto {

std::string readyTitle(const std::optional<Connection>& connection,
                       const std::optional<DeviceStatus>& status, Waiting waiting) {
    if (connection && connection->enrollment) {
        return "Подключение сохранено локально";
    }
    if ((connection && connection->paused) || (status && status->paused)) {
        return "Подписание приостановлено";
    }
    if (connection && waiting == Waiting::token) {
        return "Вставьте токен с сертификатом «" + connection->certificate.subject + "»";
    }
    if (connection && waiting == Waiting::network) {
        return std::string(waitingForNetwork);
    }
    // A late status reply must not call a computer with nothing saved connected.
    if (connection && status && status->online) {
        return std::string(platformText().connectedTitle);
    }
    return "Ожидаем подтверждение связи с KESTO";
}

bool unreachable(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure& failure) {
        return failure.code() == "KESTO_NETWORK" || failure.code() == "KESTO_TIMEOUT";
    } catch (...) {
        return false;
    }
}

} // namespace kesto
