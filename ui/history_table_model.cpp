/*
 * Presents history entries as a flat, read-only table of ready-made strings. An entry is first
 * turned into a Row of cells, finished rows replace the old ones in a single model reset, and
 * data() then just picks a cell or an extra for the asked role. The Column values index the cells
 * and also choose the heading, so both follow one order.
 */
#include "ui/history_table_model.hpp"

#include <QFontDatabase>

#include "app/history_rows.hpp"
#include "core/platform_text.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {

HistoryTableModel::Row HistoryTableModel::makeRow(const HistoryEntry& entry) {
    const auto row = historyRow(entry);
    Row made;
    made.cells[timeColumn] = qtext(row.time);
    made.cells[kindColumn] = qtext(row.kind);
    made.cells[sizeColumn] = qtext(row.size);
    made.cells[outcomeColumn] = qtext(row.outcome);
    made.cells[certificateColumn] = qtext(row.certificate);
    made.cells[accountColumn] = qtext(row.account);
    made.cells[digestColumn] = qtext(row.sha256);
    made.cells[jobColumn] = qtext(row.jobId);
    made.thumbprint = qtext(row.thumbprint);
    made.failure = qtext(row.failure);
    return made;
}

void HistoryTableModel::setRows(std::vector<Row> rows) {
    // The reset makes views drop their indexes and selection, so a caller that wants a row
    // selected has to select it afterwards.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children; the row count belongs to the root
    // alone.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnTotal;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return row.cells[static_cast<std::size_t>(column)];
    case Qt::ToolTipRole:
        // The thumbprint and the failure code have no column of their own, so they appear as
        // tooltips on the certificate and the outcome. An empty one gives no tooltip.
        if (column == certificateColumn && !row.thumbprint.isEmpty()) {
            return QStringLiteral("Отпечаток ") + row.thumbprint;
        }
        if (column == outcomeColumn && !row.failure.isEmpty()) {
            return row.failure;
        }
        return {};
    case Qt::TextAlignmentRole:
        if (column == sizeColumn) {
            return QVariant(static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
        }
        return {};
    case Qt::FontRole:
        // Equal character widths make two digests or job ids easier to compare by eye.
        if (column == digestColumn || column == jobColumn) {
            return QVariant::fromValue(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        }
        return {};
    default:
        return {};
    }
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    const auto& text = platformText().history;
    switch (section) {
    case timeColumn:
        return qtext(text.timeColumn);
    case kindColumn:
        return qtext(text.kindColumn);
    case sizeColumn:
        return qtext(text.sizeColumn);
    case outcomeColumn:
        return qtext(text.outcomeColumn);
    case certificateColumn:
        return qtext(historyWords::certificateColumn);
    case accountColumn:
        return qtext(historyWords::accountColumn);
    case digestColumn:
        return qtext(text.digestColumn);
    case jobColumn:
        return qtext(historyWords::jobColumn);
    default:
        return {};
    }
}

} // namespace kesto::ui
