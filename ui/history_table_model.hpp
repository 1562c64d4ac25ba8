#pragma once

#include <array>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "storage/signing_history.hpp"

namespace kesto::ui {

// The history's jobs as the view's table: cells made once, off the GUI thread, so that the
// view only swaps them in.
class HistoryTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        timeColumn,
        kindColumn,
        sizeColumn,
        outcomeColumn,
        certificateColumn,
        accountColumn,
        digestColumn,
        jobColumn,
        columnTotal
    };
    struct Row {
        std::array<QString, columnTotal> cells;
        QString failure; // the failure's code, for support
        QString thumbprint;
    };

    // A job's cells; safe on any thread.
    [[nodiscard]] static Row makeRow(const HistoryEntry& entry);

    using QAbstractTableModel::QAbstractTableModel;

    void setRows(std::vector<Row> rows);
    [[nodiscard]] const Row& row(int index) const {
        return rows_.at(static_cast<std::size_t>(index));
    }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<Row> rows_;
};

} // namespace kesto::ui
