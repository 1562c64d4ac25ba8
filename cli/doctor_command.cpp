#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/doctor.hpp"

namespace kesto::cli {

int runDoctor(Terminal& terminal, bool json) {
    const auto report = runDoctor();
    if (json) {
        terminal.print(jsonOutput(renderJson(report)));
    } else {
        auto text = renderText(report);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        terminal.print(text);
        terminal.print(report.failed()
                           ? "Найдены ошибки: исправьте отмеченное «ошибка» сверху вниз."
                           : "Ошибок не найдено.");
    }
    return report.failed() ? 1 : 0;
}

} // namespace kesto::cli
