#include "app/ready_title.hpp"

#include "core/platform_text.hpp"

namespace kesto {

std::string readyTitle(const std::optional<Connection>& connection,
                       const std::optional<DeviceStatus>& status) {
    if (connection && connection->enrollment) {
        return "Подключение сохранено локально";
    }
    if ((connection && connection->paused) || (status && status->paused)) {
        return "Подписание приостановлено";
    }
    // A late status reply must not call a computer with nothing saved connected.
    if (connection && status && status->online) {
        return std::string(platformText().connectedTitle);
    }
    return "Ожидаем подтверждение связи с KESTO";
}

} // namespace kesto
