// The history view over a history file written as the agent writes it. With
// KESTO_SCREENSHOT_DIR set, it also saves the view as history-view.png there.
#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <fstream>

#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/history_view.hpp"
#include "ui/light_style.hpp"
#include "ui/view_text.hpp"

using namespace kesto;
using namespace kesto::ui;

namespace {

// Shown and read: the view reads off the GUI thread.
bool showRead(HistoryView& view) {
    view.show();
    return QTest::qWaitForWindowExposed(&view) &&
           QTest::qWaitFor([&view] { return !view.reading(); }, 5000);
}

QString cell(QTableView* table, int row, int column) {
    return table->model()->index(row, column).data().toString();
}

template <class T> T* child(QWidget& view, const char* name) {
    return view.findChild<T*>(QString::fromLatin1(name));
}

void fill(const std::filesystem::path& root) {
    SigningHistory history(historyDirectory(root));
    const auto start = now() - std::chrono::hours(2);
    const std::string digest(64, 'c');
    const struct {
        HistoryOutcome outcome;
        const char* failure;
        const char* kind;
        std::uint64_t size;
    } jobs[] = {
        {HistoryOutcome::signed_, "", "ns:Invoice", 2'345},
        {HistoryOutcome::failed, "TOKEN_PIN_REJECTED", "Contract", 512},
        {HistoryOutcome::failed, "", "", 3 * 1024 * 1024},
        {HistoryOutcome::refused, "DOCUMENT_HASH_MISMATCH",
         "Act\xE2\x80\xAE"
         "fdp",
         88},
    };
    int minute = 0;
    for (const auto& job : jobs) {
        const auto id = Uuid::random();
        history.append(
            HistoryEntry{.jobId = id,
                         .account = "+7 (***) ***-**-67",
                         .certificateSubject = "Иванов Иван Иванович",
                         .certificateThumbprint = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678",
                         .sha256 = digest.substr(1) + std::to_string(minute),
                         .size = job.size,
                         .documentKind = job.kind,
                         .receivedAt = start + std::chrono::minutes(minute++),
                         .outcome = HistoryOutcome::received});
        history.append(HistoryEntry{
            .jobId = id, .deliveredAt = now(), .outcome = job.outcome, .failure = job.failure});
    }
}

} // namespace

class HistoryViewTest : public QObject {
    Q_OBJECT

private slots:
    void showsEachJobNewestFirstWithItsDigest() {
        kesto::testing::TemporaryDirectory root;
        fill(root.path());
        HistoryView view(root.path());
        QVERIFY(showRead(view));
        auto* table = child<QTableView>(view, "historyTable");
        QVERIFY(table && table->isVisible());
        QCOMPARE(table->model()->rowCount(), 4);
        const auto text = [table](int row, int column) { return cell(table, row, column); };
        // A mark that reorders text never reaches a cell.
        QCOMPARE(text(0, 1), QStringLiteral("Act\uFFFDfdp"));
        QCOMPARE(text(0, 3), QStringLiteral("отклонено до подписи: ") +
                                 ui::qtext(messageForCode("DOCUMENT_HASH_MISMATCH")));
        QCOMPARE(text(1, 1), QStringLiteral("не XML"));
        QCOMPARE(text(1, 2), QStringLiteral("3,0 МБ"));
        QCOMPARE(text(1, 3), QStringLiteral("прервано, передано как неудача"));
        QCOMPARE(text(2, 3), QStringLiteral("не подписано: ") +
                                 ui::qtext(messageForCode("TOKEN_PIN_REJECTED")));
        QCOMPARE(table->model()->index(2, 3).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("TOKEN_PIN_REJECTED"));
        QCOMPARE(text(3, 3), QStringLiteral("подписано"));
        QCOMPARE(text(3, 2), QStringLiteral("2,3 КБ"));
        QCOMPARE(text(3, 4), QStringLiteral("Иванов Иван Иванович"));
        QCOMPARE(text(3, 5), QStringLiteral("+7 (***) ***-**-67"));
        QCOMPARE(text(3, 6), QString::fromStdString(std::string(63, 'c') + "0"));
        QVERIFY(!child<QLabel>(view, "historyRetention")->text().isEmpty());

        // The selected job's whole digest, ready to copy, and what it was signed with.
        auto* digestField = child<QLineEdit>(view, "historyDigest");
        QVERIFY(digestField && digestField->isReadOnly());
        QCOMPARE(digestField->text(), QString::fromStdString(std::string(63, 'c') + "3"));
        table->selectRow(3);
        QCOMPARE(digestField->text(), text(3, 6));
        const auto detail = child<QLabel>(view, "historyDetail")->text();
        QVERIFY2(detail.contains(text(3, 7)) && detail.contains(QStringLiteral("A1B2C3D4E5F6")),
                 qPrintable(detail));

        if (const auto directory = qEnvironmentVariable("KESTO_SCREENSHOT_DIR");
            !directory.isEmpty()) {
            QVERIFY(view.grab().save(directory + QStringLiteral("/history-view.png")));
        }
    }

    void saysSoWhenNothingWasSigned() {
        kesto::testing::TemporaryDirectory root;
        HistoryView view(root.path());
        QVERIFY(showRead(view));
        QVERIFY(!child<QTableView>(view, "historyTable")->isVisible());
        const auto* empty = child<QLabel>(view, "historyEmpty");
        QVERIFY(empty && empty->isVisible());
        QCOMPARE(empty->text().toStdString(), std::string(platformText().history.empty));
        QVERIFY(!child<QLabel>(view, "historyProblems")->isVisible());
    }

    // A history that cannot be read is an error, never "nothing signed"; what could be read
    // stays shown.
    void saysWhatCouldNotBeRead() {
        kesto::testing::TemporaryDirectory root;
        fill(root.path());
        const auto folder = historyDirectory(root.path());
        std::filesystem::create_directory(folder / "history.3.jsonl");
        std::ofstream(folder / "history.jsonl", std::ios::app) << "{broken\n";
        HistoryView view(root.path());
        QVERIFY(showRead(view));
        QCOMPARE(child<QTableView>(view, "historyTable")->model()->rowCount(), 4);
        const auto* problems = child<QLabel>(view, "historyProblems");
        QVERIFY(problems->isVisible());
        QVERIFY2(problems->text().contains(QStringLiteral("history.3.jsonl")) &&
                     problems->text().contains(QStringLiteral("повреждённых строк: 1")),
                 qPrintable(problems->text()));

        std::filesystem::remove_all(folder);
        std::ofstream(folder) << "not a folder";
        view.reload();
        QTRY_VERIFY(child<QTableView>(view, "historyTable")->isHidden());
        QVERIFY(child<QLabel>(view, "historyEmpty")->isHidden());
        QVERIFY(problems->isVisible());
    }

    void findsByTextAndByFileSavesAndClears() {
        kesto::testing::TemporaryDirectory root;
        fill(root.path());
        HistoryView view(root.path());
        QVERIFY(showRead(view));
        auto* table = child<QTableView>(view, "historyTable");
        auto* filter = child<QLineEdit>(view, "historyFilter");
        QTest::keyClicks(filter, QStringLiteral("contract"));
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(cell(table, 0, 1), QStringLiteral("Contract"));
        filter->clear();
        QCOMPARE(table->model()->rowCount(), 4);

        // A file whose digest is in the history finds its job; another finds none.
        const std::string document = "the document";
        const auto documentPath = root.path() / "document.xml";
        std::ofstream(documentPath) << document;
        SigningHistory(historyDirectory(root.path()))
            .append(HistoryEntry{.jobId = Uuid::random(),
                                 .sha256 = digest(Bytes(document.begin(), document.end())),
                                 .documentKind = "Found",
                                 .receivedAt = now() - std::chrono::hours(5),
                                 .outcome = HistoryOutcome::received});
        view.reload();
        QTRY_COMPARE(table->model()->rowCount(), 5);
        QString picked = QString::fromStdString(documentPath.string());
        HistoryView::dialogs().openFile = [&picked](QWidget*) { return picked; };
        QSignalSpy ended(&view, &HistoryView::actionEnded);
        // A quick action may have ended before the click returns.
        const auto actionEnded = [&ended] {
            const bool done = !ended.isEmpty() || ended.wait(5000);
            ended.clear();
            return done;
        };
        child<QPushButton>(view, "historyFindFile")->click();
        QVERIFY(actionEnded());
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(cell(table, 0, 1), QStringLiteral("Found"));
        std::ofstream(root.path() / "other.xml") << "other";
        picked = QString::fromStdString((root.path() / "other.xml").string());
        child<QPushButton>(view, "historyFindFile")->click();
        QVERIFY(actionEnded());
        QCOMPARE(table->model()->rowCount(), 0);
        QVERIFY(child<QLabel>(view, "historyEmpty")->isVisible());

        // What is shown is what is saved.
        filter->clear();
        QTest::keyClicks(filter, QStringLiteral("Invoice"));
        const auto saved = QString::fromStdString((root.path() / "история.csv").string());
        HistoryView::dialogs().saveFile = [&saved](QWidget*) { return saved; };
        child<QPushButton>(view, "historySave")->click();
        QVERIFY(actionEnded());
        QFile csv(saved);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const auto bytes = csv.readAll();
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QCOMPARE(bytes.count("\r\n"), 2);
        QVERIFY(bytes.contains("ns:Invoice;2345;"));

        // Cleared only once confirmed.
        bool answer = false;
        HistoryView::dialogs().confirmClear = [&answer](QWidget*) { return answer; };
        child<QPushButton>(view, "historyClear")->click();
        QVERIFY(!std::filesystem::is_empty(historyDirectory(root.path())));
        answer = true;
        child<QPushButton>(view, "historyClear")->click();
        QVERIFY(std::filesystem::is_empty(historyDirectory(root.path())));
        QTRY_VERIFY(!view.reading());
        QVERIFY(child<QLabel>(view, "historyEmpty")->isVisible());
        HistoryView::dialogs() = {};
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    applyLightAppearance(application);
    HistoryViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "history_view_test.moc"
