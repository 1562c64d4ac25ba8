#include "cli/history_view.hpp"

#include <cstdio>
#include <ctime>

#include "app/history_rows.hpp"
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
    const bool iso = text.size() == 10 && copy[4] == '-' && copy[7] == '-' &&
                     std::sscanf(copy.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) == 3;
    // The form the history itself prints.
    const bool russian =
        text.size() == 10 && copy[2] == '.' && copy[5] == '.' &&
        std::sscanf(copy.c_str(), "%2d.%2d.%4d%c", &day, &month, &year, &tail) == 3;
    if (!(iso || russian) || copy.find_first_not_of("0123456789-.") != std::string::npos ||
        month < 1 || month > 12 || day < 1 || day > 31) {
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
    const auto row = historyRow(entry);
    std::string line = row.time.empty() ? std::string(19, ' ') : row.time;
    line += "  " + row.outcome + "  " + row.kind;
    if (!row.size.empty()) {
        line += ", " + row.size;
    }
    if (!row.sha256.empty()) {
        line += "  SHA-256 " + prefixCharacters(row.sha256, 16) + "…";
    }
    if (!row.certificate.empty() || !row.thumbprint.empty()) {
        line += "  " + row.certificate;
        if (!row.thumbprint.empty()) {
            line += " (" + shortThumbprint(row.thumbprint) + ")";
        }
    }
    if (!row.account.empty()) {
        line += "  " + row.account;
    }
    return line;
}

Json historyJSON(const HistoryEntry& entry) {
    auto json = toJSON(entry);
    for (const char* key : {"jobId", "account", "deviceId", "certificate", "sha256", "size",
                            "documentKind", "receivedAt", "signedAt", "deliveredAt", "failedAt",
                            "pausedAt", "outcome", "failure", "pause"}) {
        if (!json.contains(key)) {
            json[key] = nullptr;
        }
    }
    return json;
}

} // namespace kesto::cli
