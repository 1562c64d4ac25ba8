/*
 * Shows the signing history in a dialog that can be filtered, searched by a document's digest,
 * saved as CSV and cleared. Reading, hashing and writing the CSV run on worker threads, and their
 * continuations return to the dialog's thread to touch widgets. A loaded result fills entries_ and
 * the table model in the same order, so a row number of the model also addresses its entry. The
 * view sits on a sorting and filtering proxy, whose rows must be mapped back to the model before
 * either is used. Typing, loading and file search all end in showCount(), which decides what is
 * visible.
 */
#include "ui/history_view.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFuture>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/history_rows.hpp"
#include "app/history_search.hpp"
#include "core/platform_text.hpp"
#include "ui/history_table_model.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {

// One finished read, handed from the worker to the dialog's thread. Row i is made from entry i,
// and showLoaded() keeps that pairing by replacing both together.
struct HistoryView::Loaded {
    HistoryContents contents;
    std::vector<HistoryTableModel::Row> rows;
};

namespace {

// The result of an action run off the GUI thread: what to show, and whether it failed.
struct Outcome {
    QString text;
    bool failed = false;
};

QPushButton* button(std::string_view text, const char* name, QWidget* parent) {
    auto* made = new QPushButton(qtext(text), parent);
    made->setObjectName(QString::fromLatin1(name));
    // The ellipsis in a label is a visual hint, so the name given to assistive tools goes without
    // it.
    made->setAccessibleName(made->text().remove(QChar(0x2026)));
    // In a QDialog an auto-default button can be pressed by Enter, which would let Enter in the
    // filter field start an action.
    made->setAutoDefault(false);
    return made;
}

} // namespace

// One set of replacements shared by all history views. Where a function in it is empty, the real
// Qt dialog is used.
HistoryView::Dialogs& HistoryView::dialogs() {
    static Dialogs shown;
    return shown;
}

HistoryView::HistoryView(std::filesystem::path root, QWidget* parent)
    : QDialog(parent), root_(std::move(root)) {
    const auto& text = platformText().history;
    setObjectName(QStringLiteral("historyView"));
    setWindowTitle(qtext(text.title));
    resize(1040, 560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(makeText(qtext(text.title), TextStyle::Headline, false, this));
    auto* description = makeText(qtext(text.description), TextStyle::Body, true, this);
    description->setWordWrap(true);
    layout->addWidget(description);
    auto* retention =
        makeText(qtext(historyRetention(SigningHistory(historyDirectory(root_)).limits())),
                 TextStyle::Body, true, this);
    retention->setObjectName(QStringLiteral("historyRetention"));
    retention->setWordWrap(true);
    layout->addWidget(retention);

    auto* searchRow = new QHBoxLayout();
    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("historyFilter"));
    filter_->setPlaceholderText(qtext(historyWords::filterPlaceholder));
    filter_->setAccessibleName(qtext(historyWords::filterPlaceholder));
    filter_->setClearButtonEnabled(true);
    searchRow->addWidget(filter_, 1);
    auto* findFile = button(historyWords::findByFile, "historyFindFile", this);
    searchRow->addWidget(findFile);
    layout->addLayout(searchRow);

    model_ = new HistoryTableModel(this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    // Minus one makes the proxy look in all columns, so a part of a digest, an account or an
    // outcome finds its row.
    proxy_->setFilterKeyColumn(-1);
    proxy_->setFilterCaseSensitivity(Qt::CaseInsensitive);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("historyTable"));
    table_->setModel(proxy_);
    table_->setAccessibleName(qtext(text.title));
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    // The digest keeps its start and end in view, the two parts compared by eye.
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Widths from the first rows only: measuring thousands would hold the GUI thread.
    table_->horizontalHeader()->setResizeContentsPrecision(64);
    layout->addWidget(table_, 1);

    empty_ = makeText({}, TextStyle::Body, true, this);
    empty_->setObjectName(QStringLiteral("historyEmpty"));
    layout->addWidget(empty_);
    problems_ = makeText({}, TextStyle::Body, false, this);
    problems_->setObjectName(QStringLiteral("historyProblems"));
    problems_->setWordWrap(true);
    problems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problems_->setStyleSheet(QStringLiteral("color: #c62828;"));
    layout->addWidget(problems_);

    // The selected job: its full digest, selectable for copying beside the service's page, and
    // the job, certificate and account it was signed for.
    digest_ = new QLineEdit(this);
    digest_->setObjectName(QStringLiteral("historyDigest"));
    digest_->setReadOnly(true);
    digest_->setAccessibleName(QStringLiteral("SHA-256 выбранного документа"));
    digest_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(digest_);
    detail_ = makeText({}, TextStyle::Body, true, this);
    detail_->setObjectName(QStringLiteral("historyDetail"));
    detail_->setWordWrap(false);
    // Two lines: the job and its account, then the certificate.
    detail_->setMinimumHeight(2 * detail_->fontMetrics().lineSpacing());
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(detail_);

    status_ = makeText({}, TextStyle::Body, true, this);
    status_->setObjectName(QStringLiteral("historyStatus"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* buttons = new QDialogButtonBox(this);
    auto* clearButton = button(historyWords::clear, "historyClear", this);
    buttons->addButton(clearButton, QDialogButtonBox::ResetRole);
    save_ = button(historyWords::save, "historySave", this);
    buttons->addButton(save_, QDialogButtonBox::ActionRole);
    QPushButton* back = buttons->addButton(qtext(text.back), QDialogButtonBox::RejectRole);
    back->setObjectName(QStringLiteral("historyBack"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // textChanged also fires when code sets the text, so findByFile() sets searchedByFile_ after
    // filling the field; set earlier, it would be lost here.
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        searchedByFile_ = false;
        // The text is matched literally, so a dot or a bracket has no special meaning, and blanks
        // around a pasted digest don't spoil the match.
        proxy_->setFilterFixedString(typed.trimmed());
        showCount();
    });
    // The connection has to follow setModel(), which gives the table a new selection model.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &HistoryView::showSelection);
    connect(findFile, &QPushButton::clicked, this, &HistoryView::findByFile);
    connect(save_, &QPushButton::clicked, this, &HistoryView::save);
    connect(clearButton, &QPushButton::clicked, this, &HistoryView::clear);
    QWidget* const order[] = {filter_, findFile, table_, digest_, clearButton, save_, back};
    // setTabOrder() takes neighbours, so seven widgets are linked by six pairs.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }

    // Comes last because loading uses the model, the table and the labels made above.
    reload();
}

// Runs one read at a time. Requests during a read are merged into one more read after it: three
// calls while loading cause a single repeat, which is enough to pick up the latest state.
void HistoryView::reload() {
    if (loading_) {
        reloadAgain_ = true;
        return;
    }
    loading_ = true;
    // The loading note replaces an empty table only; rows already shown stay in view until the new
    // ones arrive.
    if (model_->rowCount() == 0) {
        empty_->setText(qtext(historyWords::loading));
        empty_->show();
        table_->hide();
    }
    // The path is worked out here and captured by value, so the worker uses nothing of the dialog.
    const auto directory = historyDirectory(root_);
    QtConcurrent::run([directory] {
        auto loaded = std::make_shared<Loaded>();
        // Unreadable lines are counted; their warnings belong to the terminal's command.
        loaded->contents = SigningHistory(directory).read();
        loaded->rows.reserve(loaded->contents.entries.size());
        for (const auto& entry : loaded->contents.entries) {
            loaded->rows.push_back(HistoryTableModel::makeRow(entry));
        }
        return loaded;
    }).then(this, [this](const std::shared_ptr<Loaded>& loaded) {
        // Cleared before the result is shown, so that a reload() from a slot on loaded(), or the
        // one below, can start a read instead of just being noted.
        loading_ = false;
        showLoaded(*loaded);
        if (reloadAgain_) {
            reloadAgain_ = false;
            reload();
        }
    });
}

// Takes the result apart by moving its entries and rows out, so the caller can't use them
// afterwards.
void HistoryView::showLoaded(Loaded& result) {
    entries_ = std::move(result.contents.entries);
    model_->setRows(std::move(result.rows));
    table_->resizeColumnsToContents();
    // The digest and the job id show their ends, elided in the middle; the whole values are
    // under the table.
    for (const auto& [column, width] : {std::pair{HistoryTableModel::digestColumn, 170},
                                        std::pair{HistoryTableModel::jobColumn, 130}}) {
        // Caps the width without widening: a digest column measured at 500 becomes 170, and one
        // measured at 90 stays 90.
        table_->setColumnWidth(column, std::min(table_->columnWidth(column), width));
    }
    QStringList problems;
    for (const auto& problem : historyProblems(result.contents)) {
        problems << qtext(problem);
    }
    if (!result.contents.unreadable.empty()) {
        problems.prepend(qtext(historyWords::unreadable));
    }
    problems_->setText(problems.join(QLatin1Char('\n')));
    problems_->setVisible(!problems.isEmpty());
    // Nothing read and a file unreadable is an error, never "nothing signed".
    unreadable_ = !result.contents.unreadable.empty();
    // Reads unreadable_ and the new row counts, so it must follow both updates.
    showCount();
    // The reset in setRows() dropped the selection. The first row the filter lets through is
    // selected, which needn't be the model's first.
    if (proxy_->rowCount() > 0) {
        table_->selectRow(0);
    }
    // A model reset clears the selection without a selectionChanged signal, so the fields below
    // are refreshed here even when no row could be selected.
    showSelection();
    Q_EMIT loaded();
}

// Tells an empty history from an empty search. With 40 rows of which the filter passes none, the
// note says nothing was found and the table keeps its headings; with no rows at all the table is
// hidden. If nothing was read because of an unreadable file, the note stays empty and the problems
// text speaks instead.
void HistoryView::showCount() {
    const bool any = model_->rowCount() > 0;
    const bool shown = proxy_->rowCount() > 0;
    QString note;
    if (!any && !unreadable_) {
        note = qtext(platformText().history.empty);
    } else if (any && !shown) {
        note = qtext(searchedByFile_ ? historyWords::noSuchFile : historyWords::nothingFound);
    }
    empty_->setText(note);
    empty_->setVisible(!note.isEmpty());
    table_->setVisible(any);
    digest_->setVisible(shown);
    detail_->setVisible(shown);
    save_->setEnabled(shown);
    // Without a visible row, the digest and details of an earlier selection must not linger.
    if (!shown) {
        digest_->clear();
        detail_->clear();
    }
}

void HistoryView::showSelection() {
    const auto selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        digest_->clear();
        detail_->clear();
        return;
    }
    // The selection is in proxy rows. If the filter leaves just model row 7, it is proxy row 0,
    // and the mapping turns 0 back into 7.
    const auto& row = model_->row(proxy_->mapToSource(selected.front()).row());
    digest_->setText(row.cells[HistoryTableModel::digestColumn]);
    QStringList job;
    if (!row.cells[HistoryTableModel::jobColumn].isEmpty()) {
        job << QStringLiteral("Задание ") + row.cells[HistoryTableModel::jobColumn];
    }
    if (!row.cells[HistoryTableModel::accountColumn].isEmpty()) {
        job << QStringLiteral("аккаунт ") + row.cells[HistoryTableModel::accountColumn];
    }
    // The first line is kept even when job and account are both missing, so the certificate stays
    // on the second.
    QStringList lines{job.join(QStringLiteral(" · "))};
    if (!row.cells[HistoryTableModel::certificateColumn].isEmpty() || !row.thumbprint.isEmpty()) {
        lines << QStringLiteral("Сертификат: ") + row.cells[HistoryTableModel::certificateColumn] +
                     (row.thumbprint.isEmpty() ? QString()
                                               : QStringLiteral(", отпечаток ") + row.thumbprint);
    }
    detail_->setText(lines.join(QLatin1Char('\n')));
}

// Ends an action: shows its message and emits actionEnded(). An empty text hides the line but
// still emits, which is how a successful file search finishes.
void HistoryView::say(const QString& text) {
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
    Q_EMIT actionEnded();
}

void HistoryView::findByFile() {
    const auto& pick = dialogs().openFile;
    const QString path =
        pick ? pick(this) : QFileDialog::getOpenFileName(this, qtext(historyWords::findByFile));
    if (path.isEmpty()) {
        return;
    }
    // A large document takes a while to read.
    QtConcurrent::run([file = std::filesystem::path(path.toStdString())] {
        // Errors are returned as an Outcome rather than thrown on, because a continuation that
        // takes a plain value is skipped when the future holds an exception.
        try {
            return Outcome{qtext(fileSha256(file))};
        } catch (const std::exception& error) {
            return Outcome{
                QStringLiteral("Файл не прочитан: ") + QString::fromLocal8Bit(error.what()), true};
        }
    }).then(this, [this](const Outcome& digest) {
        if (digest.failed) {
            say(digest.text);
            return;
        }
        // Filling the field filters the table through its textChanged handler, which also resets
        // searchedByFile_. The flag is therefore set afterwards and showCount() repeated, so an
        // empty result is worded as an unknown file, not as a failed text search.
        filter_->setText(digest.text);
        searchedByFile_ = true;
        showCount();
        // Removes the message of an earlier action.
        say({});
    });
}

void HistoryView::save() {
    const auto& pick = dialogs().saveFile;
    const QString path = pick ? pick(this)
                              : QFileDialog::getSaveFileName(this, qtext(historyWords::save),
                                                             qtext(historyWords::csvName),
                                                             qtext(historyWords::csvFilter));
    if (path.isEmpty()) {
        return;
    }
    // What the filter shows, in the table's order.
    std::vector<HistoryEntry> shown;
    shown.reserve(static_cast<std::size_t>(proxy_->rowCount()));
    for (int row = 0; row < proxy_->rowCount(); ++row) {
        // Entries are copied on the dialog's thread, so a reload that replaces entries_ during the
        // write doesn't affect the file. Proxy row 0 may map to model row 7, and then entry 7 is
        // written first.
        shown.push_back(entries_.at(
            static_cast<std::size_t>(proxy_->mapToSource(proxy_->index(row, 0)).row())));
    }
    QtConcurrent::run([path, shown = std::move(shown)] {
        const auto csv = historyCsv(shown);
        // QSaveFile writes to a temporary file and replaces the target on commit(). A failed open,
        // a short write or a failed commit leaves an existing file as it was.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(csv.data(), static_cast<qint64>(csv.size())) !=
                static_cast<qint64>(csv.size()) ||
            !file.commit()) {
            return Outcome{QStringLiteral("Не сохранено: ") + file.errorString(), true};
        }
        return Outcome{QStringLiteral("Сохранено в ") + path};
    }).then(this, [this](const Outcome& saved) { say(saved.text); });
}

void HistoryView::clear() {
    const auto& ask = dialogs().confirmClear;
    bool confirmed = false;
    if (ask) {
        confirmed = ask(this);
    } else {
        QMessageBox question(QMessageBox::Warning, qtext(historyWords::clearQuestion),
                             qtext(historyWords::clearQuestion), QMessageBox::NoButton, this);
        question.setInformativeText(qtext(historyWords::clearDetail));
        auto* yes = question.addButton(qtext(historyWords::clear), QMessageBox::DestructiveRole);
        // Cancel is the default, so pressing Enter at once doesn't erase the history.
        question.setDefaultButton(
            question.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole));
        question.exec();
        // Anything but the destructive button counts as a refusal, including closing the box.
        confirmed = question.clickedButton() == yes;
    }
    if (!confirmed) {
        return;
    }
    try {
        SigningHistory(historyDirectory(root_)).clear();
        say(qtext(historyWords::cleared));
    } catch (const std::exception& error) {
        say(QStringLiteral("Историю не удалось очистить: ") + QString::fromLocal8Bit(error.what()));
    }
    // Done after a failure too, so the table shows what the history really holds. If a read is
    // already running, reload() queues another, and rows read before the clearing don't remain as
    // the final result.
    filter_->clear();
    reload();
}

// Keeps a single history window. The pointer becomes null once the closed dialog is deleted, and
// the next call builds a new one. While a window exists, the root and parent passed here are not
// used.
void HistoryView::open(const std::filesystem::path& root, QWidget* parent) {
    static QPointer<HistoryView> shown;
    if (!shown) {
        shown = new HistoryView(root, parent);
        shown->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        // A new dialog loads itself in its constructor, so a reload is needed just for the
        // existing one.
        shown->reload();
    }
    shown->show();
    // An existing window may be behind others, where show() alone would not bring it forward.
    shown->raise();
    shown->activateWindow();
}

} // namespace kesto::ui
