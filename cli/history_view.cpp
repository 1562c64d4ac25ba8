#include "cli/history_view.hpp"

#include <cstdio>
#include <ctime>

#include "cli/display.hpp"
#include "core/platform_text.hpp"
#include "core/text.hpp"

namespace kesto::cli {

std::optional<Date> parseSince(std::string_view text) {
    if (const auto moment = parseInternetDate(text)) {
        return moment;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    char tail = 0;
    const std::string copy(text);
    if (text.size() != 10 ||
        std::sscanf(copy.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 ||
        copy[4] != '-' || copy[7] != '-' || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_isdst = -1;
    const auto seconds = std::mktime(&local);
    // mktime moves 31 February to March: such a day is no date.
    if (seconds == static_cast<std::time_t>(-1) || local.tm_mday != day) {
        return std::nullopt;
    }
    return dateFromUnix(static_cast<double>(seconds));
}

std::string historyLine(const HistoryEntry& entry) {
    const auto& text = platformText().history;
    const auto at = firstSeen(entry);
    std::string line = at ? formatMoment(*at) : std::string(19, ' ');
    line += "  ";
    line += historyOutcomeText(entry.outcome);
    if (!entry.failure.empty()) {
        line += " (" + entry.failure + ")";
    }
    line += "  ";
    line += entry.documentKind.empty() ? std::string(text.notXml) : entry.documentKind;
    if (entry.size) {
        line += ", " + byteSizeText(*entry.size);
    }
    if (!entry.sha256.empty()) {
        line += "  SHA-256 " + entry.sha256.substr(0, 16) + "…";
    }
    return line;
}

Json historyJSON(const HistoryEntry& entry) {
    auto json = toJSON(entry);
    for (const char* key :
         {"jobId", "account", "deviceId", "certificate", "sha256", "size", "documentKind",
          "receivedAt", "signedAt", "deliveredAt", "outcome", "failure", "pause"}) {
        if (!json.contains(key)) {
            json[key] = nullptr;
        }
    }
    return json;
}

} // namespace kesto::cli
