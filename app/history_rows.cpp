/*
 * Turns history entries into display rows and a semicolon-separated CSV export, and words the
 * retention limits and reading problems for the user. The export builds on the display row, so
 * most cells match the screen, but it takes outcome and size in plainer forms and adds the device
 * and later times. Nothing is kept between calls.
 */
#include "app/history_rows.hpp"

#include <array>

#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/text.hpp"

namespace kesto {
namespace {

// The outcome's words; one this version does not know as written.
std::string outcomeText(const HistoryEntry& entry) {
    return entry.outcome == HistoryOutcome::unknown
               ? visibleText(entry.unknownOutcome)
               : std::string(historyOutcomeText(entry.outcome));
}

// A missing time becomes an empty string, so the cell stays blank.
std::string moment(const std::optional<Date>& at) {
    return at ? formatMoment(*at) : std::string();
}

// A spreadsheet evaluates a cell that starts like a formula; an apostrophe keeps it text.
std::string csvCell(std::string text) {
    // Runs before the quoting below so that the apostrophe lands inside the quotes: =A;"b" becomes
    // "'=A;""b""". A negative number such as -5 gets the apostrophe too.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos) {
        text.insert(0, 1, '\'');
    }
    // Commas need no quoting because the separator is a semicolon.
    if (text.find_first_of(";\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

} // namespace

HistoryRow historyRow(const HistoryEntry& entry) {
    const auto& text = platformText().history;
    HistoryRow row;
    row.time = moment(firstSeen(entry));
    row.kind =
        entry.documentKind.empty() ? std::string(text.notXml) : visibleText(entry.documentKind);
    row.size = entry.size ? byteSizeText(*entry.size) : std::string();
    row.outcome = outcomeText(entry);
    // The lookup takes the raw code; only the text to be shown passes through visibleText.
    if (!entry.failure.empty()) {
        // The reason in words; the code stays at hand for support.
        row.outcome += ": " + visibleText(messageForCode(entry.failure));
        row.failure = visibleText(entry.failure);
    }
    row.certificate = visibleText(entry.certificateSubject);
    row.thumbprint = visibleText(entry.certificateThumbprint);
    row.account = visibleText(entry.account);
    row.sha256 = visibleText(entry.sha256);
    row.jobId = entry.jobId ? entry.jobId->lower() : std::string();
    row.pause = visibleText(entry.pause);
    return row;
}

std::string historyCsv(const std::vector<HistoryEntry>& entries) {
    const auto& text = platformText().history;
    const std::array<std::string_view, 14> heading{
        text.timeColumn,
        text.outcomeColumn,
        "Код ошибки",
        "Причина остановки",
        text.kindColumn,
        "Размер, байт",
        text.digestColumn,
        historyWords::jobColumn,
        historyWords::accountColumn,
        "Владелец сертификата",
        "Отпечаток сертификата",
        "Устройство",
        "Подписано",
        "Передано в KESTO",
    };
    // The UTF-8 byte order mark must come first, or a spreadsheet may misread the Cyrillic
    // headings.
    std::string csv = "\xEF\xBB\xBF";
    const auto record = [&csv](const auto& cells) {
        bool first = true;
        for (const auto& cell : cells) {
            csv += first ? "" : ";";
            csv += csvCell(std::string(cell));
            first = false;
        }
        csv += "\r\n";
    };
    record(heading);
    for (const auto& entry : entries) {
        const auto row = historyRow(entry);
        // The order must follow the heading: both arrays hold 14 strings, so a swapped pair still
        // compiles. The outcome is computed afresh because row.outcome may carry the failure
        // reason, and the size is a bare byte count.
        record(std::array<std::string, 14>{
            row.time, outcomeText(entry), visibleText(entry.failure), row.pause, row.kind,
            entry.size ? std::to_string(*entry.size) : std::string(), row.sha256, row.jobId,
            row.account, row.certificate, row.thumbprint, visibleText(entry.deviceId),
            moment(entry.signedAt), moment(entry.deliveredAt)});
    }
    return csv;
}

std::string historyRetention(const HistoryLimits& limits) {
    const auto files = static_cast<std::uint64_t>(limits.keptFiles) + 1;
    // Multiplying before dividing keeps part days: 2 files of 36 hours give 3 days, not 2.
    const auto days = files * static_cast<std::uint64_t>(limits.fileAge.count()) / 24;
    const auto megabytes = files * limits.fileBytes / (1024 * 1024);
    // Integer division rounds months down: 59 days stay days, 60 become 2 months, and 89 are still
    // 2.
    const auto span =
        days >= 60 ? std::to_string(days / 30) + " мес." : std::to_string(days) + " дн.";
    return "Записи хранятся около " + span + " (не больше " + std::to_string(megabytes) +
           " МБ, около " + std::to_string(megabytes * 1000) + " заданий), более старые удаляются.";
}

// An empty result means nothing to report; each unreadable reason gets its own line, while skipped
// lines share one total.
std::vector<std::string> historyProblems(const HistoryContents& contents) {
    std::vector<std::string> problems;
    for (const auto& reason : contents.unreadable) {
        problems.push_back("Не прочитано: " + visibleText(reason));
    }
    if (contents.skippedLines > 0) {
        problems.push_back(
            "Пропущено повреждённых строк: " + std::to_string(contents.skippedLines) + ".");
    }
    return problems;
}

} // namespace kesto
