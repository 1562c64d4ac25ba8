#include "cli/commands.hpp"
#include "cli/model_session.hpp"
#include "cli/signal_watch.hpp"
#include "core/platform_text.hpp"

namespace kesto::cli {

int runLogout(Terminal& terminal, bool yes) {
    leaveOnSignal();
    if (!yes) {
        const auto confirmed = terminal.confirm(platformText().logoutQuestion, false);
        if (!confirmed.value_or(false)) {
            terminal.print("Отмена: компьютер остаётся подключённым.");
            return 1;
        }
    }
    ModelSession session(true);
    auto& model = session.model();
    model.logout();
    waitIdle(terminal, model, "Отключаем компьютер…");
    if (model.noticeError()) {
        return 1;
    }
    if (model.notice().empty()) {
        terminal.print("Компьютер не был подключён.");
    }
    return 0;
}

} // namespace kesto::cli
