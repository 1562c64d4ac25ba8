#pragma once

#include <filesystem>

#include <QDialog>

class QLabel;
class QLineEdit;
class QTableWidget;

namespace kesto::ui {

// The signing history as a table, newest first: time, document kind, size, outcome and the
// SHA-256 to compare with the service's page. Read again each time it is shown.
class HistoryView : public QDialog {
    Q_OBJECT
public:
    // `root` is the application's private root (the model's), the history's folder below it.
    explicit HistoryView(std::filesystem::path root, QWidget* parent = nullptr);

    void reload();

    // Shows the one view of the application, read afresh, in front.
    static void open(const std::filesystem::path& root, QWidget* parent = nullptr);

private:
    void showDigest();

    std::filesystem::path root_;
    QTableWidget* table_;
    QLabel* empty_;
    QLineEdit* digest_;
};

} // namespace kesto::ui
