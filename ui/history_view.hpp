#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QDialog>

#include "storage/signing_history.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace kesto::ui {

class HistoryTableModel;

// The signing history as a table, newest first: time, document kind, size, result,
// certificate, account, the SHA-256 to compare with the service's page and the job. Read
// afresh each time it is shown, off the GUI thread; filtered as typed, searched by a file's
// digest, saved as CSV, cleared after a confirmation.
class HistoryView : public QDialog {
    Q_OBJECT
public:
    // The file and confirmation dialogs, replaceable so that tests need no person; each empty
    // one is the real dialog. An empty path or false is a cancel.
    struct Dialogs {
        std::function<QString(QWidget*)> openFile;
        std::function<QString(QWidget*)> saveFile;
        std::function<bool(QWidget*)> confirmClear;
    };
    static Dialogs& dialogs();

    // `root` is the application's private root (the model's), the history's folder below it.
    explicit HistoryView(std::filesystem::path root, QWidget* parent = nullptr);

    // Reads the history again, off the GUI thread; `loaded` follows.
    void reload();
    // Whether a read has not ended yet.
    [[nodiscard]] bool reading() const noexcept { return loading_; }

    // Shows the one view of the application, read afresh, in front.
    static void open(const std::filesystem::path& root, QWidget* parent = nullptr);

Q_SIGNALS:
    void loaded();
    // An action (search by file, save, clear) has ended; its result is in the status line.
    void actionEnded();

private:
    struct Loaded;
    void showLoaded(Loaded& result);
    void showSelection();
    void showCount();
    void findByFile();
    void save();
    void clear();
    void say(const QString& text);

    std::filesystem::path root_;
    HistoryTableModel* model_;
    QSortFilterProxyModel* proxy_;
    QTableView* table_;
    QLineEdit* filter_;
    QLabel* empty_;
    QLabel* problems_;
    QLabel* status_;
    QLineEdit* digest_;
    QLabel* detail_;
    QPushButton* save_;
    std::vector<HistoryEntry> entries_; // in the model's row order
    bool loading_ = false;
    bool reloadAgain_ = false;
    bool searchedByFile_ = false;
    bool unreadable_ = false; // a file or the folder could not be read
};

} // namespace kesto::ui
