#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/history_view.hpp"
#include "storage/private_directory.hpp"
#include "storage/signing_history.hpp"

namespace kesto::cli {

// Reads the file without the lock: `run` may be signing meanwhile, and it only appends.
int runHistory(Terminal& terminal, bool json, const std::optional<std::string>& since) {
    std::optional<Date> from;
    if (since) {
        from = parseSince(*since);
    }
    const SigningHistory history(historyDirectory(supportDirectoryPath()));
    // Warnings go to standard error, so that the JSON on standard output stays whole.
    const auto entries = history.read(
        [](const std::string& warning) { std::fprintf(stderr, "%s\n", warning.c_str()); });
    Json list = Json::array();
    std::size_t shown = 0;
    for (const auto& entry : entries) {
        const auto at = firstSeen(entry);
        if (from && (!at || *at < *from)) {
            continue;
        }
        ++shown;
        if (json) {
            list.push_back(historyJSON(entry));
        } else {
            terminal.print(historyLine(entry));
        }
    }
    if (json) {
        terminal.print(jsonOutput(list));
    } else if (shown == 0) {
        terminal.print(since ? "С этой даты заданий не было." : "История подписей пуста.");
    }
    return 0;
}

} // namespace kesto::cli
