#include "ui/history_view.hpp"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/text.hpp"
#include "storage/signing_history.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {
namespace {

enum Column { timeColumn, kindColumn, sizeColumn, outcomeColumn, digestColumn, columnCount };

QString localTime(const std::optional<Date>& at) {
    return at ? QString::fromStdString(formatMoment(*at)) : QString();
}

QString sizeText(const std::optional<std::uint64_t>& size) {
    return size ? QString::fromStdString(byteSizeText(*size)) : QString();
}

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

HistoryView::HistoryView(std::filesystem::path root, QWidget* parent)
    : QDialog(parent), root_(std::move(root)) {
    const auto& text = platformText().history;
    setObjectName(QStringLiteral("historyView"));
    setWindowTitle(qtext(text.title));
    resize(860, 460);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(makeText(qtext(text.title), TextStyle::Headline, false, this));
    auto* description = makeText(qtext(text.description), TextStyle::Body, true, this);
    description->setWordWrap(true);
    layout->addWidget(description);

    table_ = new QTableWidget(0, columnCount, this);
    table_->setObjectName(QStringLiteral("historyTable"));
    table_->setHorizontalHeaderLabels({qtext(text.timeColumn), qtext(text.kindColumn),
                                       qtext(text.sizeColumn), qtext(text.outcomeColumn),
                                       qtext(text.digestColumn)});
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    // The digest keeps its start and end in view, the two parts compared by eye.
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(table_, 1);

    empty_ = makeText(qtext(text.empty), TextStyle::Body, true, this);
    empty_->setObjectName(QStringLiteral("historyEmpty"));
    layout->addWidget(empty_);

    // The selected job's full digest, selectable for copying beside the service's page.
    digest_ = new QLineEdit(this);
    digest_->setObjectName(QStringLiteral("historyDigest"));
    digest_->setReadOnly(true);
    digest_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(digest_);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &HistoryView::showDigest);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* back = buttons->addButton(qtext(text.back), QDialogButtonBox::RejectRole);
    back->setObjectName(QStringLiteral("historyBack"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    reload();
}

void HistoryView::reload() {
    const auto& text = platformText().history;
    // Unreadable lines are skipped; their warnings belong to the terminal's command.
    const auto entries = SigningHistory(historyDirectory(root_)).read();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    table_->clearContents();
    table_->setRowCount(static_cast<int>(entries.size()));
    int row = 0;
    for (const auto& entry : entries) {
        table_->setItem(row, timeColumn, cell(localTime(firstSeen(entry))));
        table_->setItem(
            row, kindColumn,
            cell(entry.documentKind.empty() ? qtext(text.notXml) : qtext(entry.documentKind)));
        auto* size = cell(sizeText(entry.size));
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(row, sizeColumn, size);
        QString outcome = qtext(historyOutcomeText(entry.outcome));
        if (!entry.failure.empty()) {
            // The reason in words; the code stays at hand for support.
            outcome += QStringLiteral(": ") + qtext(messageForCode(entry.failure));
        }
        auto* outcomeCell = cell(outcome);
        if (!entry.failure.empty()) {
            outcomeCell->setToolTip(qtext(entry.failure));
        }
        table_->setItem(row, outcomeColumn, outcomeCell);
        auto* digest = cell(qtext(entry.sha256));
        digest->setFont(fixed);
        if (entry.jobId) {
            digest->setToolTip(QStringLiteral("задание ") + qtext(entry.jobId->lower()));
        }
        table_->setItem(row, digestColumn, digest);
        ++row;
    }
    table_->resizeColumnsToContents();
    table_->setVisible(!entries.empty());
    empty_->setVisible(entries.empty());
    digest_->setVisible(!entries.empty());
    if (!entries.empty()) {
        table_->selectRow(0);
    }
    showDigest();
}

void HistoryView::showDigest() {
    const auto selected = table_->selectedItems();
    const auto* item =
        selected.isEmpty() ? nullptr : table_->item(selected.front()->row(), digestColumn);
    digest_->setText(item ? item->text() : QString());
}

void HistoryView::open(const std::filesystem::path& root, QWidget* parent) {
    static QPointer<HistoryView> shown;
    if (!shown) {
        shown = new HistoryView(root, parent);
        shown->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        shown->reload();
    }
    shown->show();
    shown->raise();
    shown->activateWindow();
}

} // namespace kesto::ui
