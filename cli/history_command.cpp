#include <cstdio>
#include <string>

#include "app/history_rows.hpp"
#include "app/history_search.hpp"
#include "cli/commands.hpp"
#include "cli/display.hpp"
#include "cli/history_view.hpp"
#include "storage/private_directory.hpp"
#include "storage/signing_history.hpp"

namespace kesto::cli {
namespace {

void toStandardError(const std::string& text) {
    std::fprintf(stderr, "%s\n", displayable(text).c_str());
}

int clearHistory(Terminal& terminal, bool yes) {
    if (!yes) {
        const auto confirmed = terminal.confirm(historyWords::clearQuestion, false);
        if (!confirmed.value_or(false)) {
            terminal.print("Отмена: история осталась как была.");
            return 1;
        }
    }
    try {
        SigningHistory(historyDirectory(supportDirectoryPath())).clear();
    } catch (const std::exception& error) {
        terminal.print("Историю не удалось очистить: " + std::string(error.what()));
        return 1;
    }
    terminal.print(historyWords::cleared);
    return 0;
}

} // namespace

// Reads the file without the lock: `run` may be signing meanwhile, and it only appends.
int runHistory(Terminal& terminal, const Invocation& invocation) {
    if (invocation.clear) {
        return clearHistory(terminal, invocation.yes);
    }
    std::optional<std::string> digest;
    if (invocation.sha256File) {
        try {
            digest = fileSha256(*invocation.sha256File);
        } catch (const std::exception& error) {
            terminal.print("Файл не прочитан: " + std::string(error.what()));
            return 1;
        }
    }
    std::optional<Date> from;
    if (invocation.since) {
        from = parseSince(*invocation.since);
    }
    const SigningHistory history(historyDirectory(supportDirectoryPath()));
    // Warnings go to standard error, so that the JSON or CSV on standard output stays whole.
    auto contents = history.read(toStandardError);
    auto entries = std::move(contents.entries);
    if (digest) {
        entries = withDigest(entries, *digest);
    }
    if (invocation.job) {
        entries = withJob(entries, *Uuid::parse(*invocation.job));
    }
    std::erase_if(entries, [&](const HistoryEntry& entry) {
        const auto at = firstSeen(entry);
        return from && (!at || *at < *from);
    });
    const bool complete = contents.unreadable.empty();
    if (invocation.csv) {
        const auto csv = historyCsv(entries);
        std::fwrite(csv.data(), 1, csv.size(), stdout);
        std::fflush(stdout);
    } else if (invocation.json) {
        Json list = Json::array();
        for (const auto& entry : entries) {
            list.push_back(historyJSON(entry));
        }
        terminal.print(jsonOutput(list));
    } else {
        for (const auto& entry : entries) {
            terminal.print(historyLine(entry));
        }
        // An incomplete history is never reported as an empty one.
        if (entries.empty() && complete) {
            terminal.print(digest           ? historyWords::noSuchFile
                           : invocation.job ? "Такого задания в истории нет."
                           : invocation.since ? "С этой даты заданий не было."
                                              : "История подписей пуста.");
        }
    }
    for (const auto& problem : historyProblems(contents)) {
        toStandardError(problem);
    }
    return complete ? 0 : 1;
}

} // namespace kesto::cli
