#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/signing_history.hpp"

namespace kesto {

// The history's words beside the platform table's: the view's controls, its notes and the
// export's columns.
namespace historyWords {
inline constexpr std::string_view certificateColumn = "Сертификат";
inline constexpr std::string_view accountColumn = "Аккаунт";
inline constexpr std::string_view jobColumn = "Задание";
inline constexpr std::string_view filterPlaceholder = "Найти: документ, задание, сертификат, дата";
inline constexpr std::string_view findByFile = "Найти по файлу…";
inline constexpr std::string_view save = "Сохранить…";
inline constexpr std::string_view clear = "Очистить историю";
inline constexpr std::string_view clearQuestion = "Очистить историю подписей?";
inline constexpr std::string_view clearDetail =
    "Все записи о заданиях этого компьютера будут удалены без возможности восстановления. "
    "Подключение и подписание это не затрагивает.";
inline constexpr std::string_view cleared = "История подписей очищена.";
inline constexpr std::string_view loading = "Читаем историю…";
inline constexpr std::string_view unreadable = "Историю не удалось прочитать полностью:";
inline constexpr std::string_view nothingFound = "Ничего не найдено.";
inline constexpr std::string_view noSuchFile = "Этот файл на этом компьютере не подписывался.";
inline constexpr std::string_view csvFilter = "Таблица CSV (*.csv)";
inline constexpr std::string_view csvName = "история-подписей.csv";
} // namespace historyWords

// One job as every front-end shows it: each cell is visible text (no control character or
// reordering mark of the file reaches it).
struct HistoryRow {
    std::string time;        // when the job reached the computer, local "DD.MM.YYYY HH:MM:SS"
    std::string kind;        // the document's kind, or the word for a document that is not XML
    std::string size;        // "2.0 КБ"
    std::string outcome;     // its words, with the failure's message; an unknown outcome as written
    std::string failure;     // the failure's code
    std::string certificate; // the owner
    std::string thumbprint;
    std::string account;
    std::string sha256;
    std::string jobId; // lower-case, as on the service's page
    std::string pause; // the pause the job caused, its code
};

[[nodiscard]] HistoryRow historyRow(const HistoryEntry& entry);

// The jobs as CSV that a spreadsheet opens in a Russian locale: UTF-8 with a byte order mark,
// ";" between cells, CRLF between records, a heading record first. A cell that a spreadsheet
// would take for a formula starts with an apostrophe.
[[nodiscard]] std::string historyCsv(const std::vector<HistoryEntry>& entries);

// How long the history keeps a job, said to the person who reads it.
[[nodiscard]] std::string historyRetention(const HistoryLimits& limits);

// Skipped lines and unreadable files, one sentence each; empty when everything was read.
[[nodiscard]] std::vector<std::string> historyProblems(const HistoryContents& contents);

} // namespace kesto
