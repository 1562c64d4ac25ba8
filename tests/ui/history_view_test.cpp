// The history view over a history file written as the agent writes it. With
// KESTO_SCREENSHOT_DIR set, it also saves the view as history-view.png there.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/history_view.hpp"
#include "ui/light_style.hpp"
#include "ui/view_text.hpp"

using namespace kesto;
using namespace kesto::ui;

class HistoryViewTest : public QObject {
    Q_OBJECT

private slots:
    void showsEachJobNewestFirstWithItsDigest() {
        kesto::testing::TemporaryDirectory root;
        SigningHistory history(historyDirectory(root.path()));
        const auto start = now() - std::chrono::hours(2);
        const std::string digest(64, 'c');
        const struct {
            const char* outcome;
            const char* failure;
            const char* kind;
            std::uint64_t size;
        } jobs[] = {
            {"signed", "", "ns:Invoice", 2'345},
            {"failed", "TOKEN_PIN_REJECTED", "Contract", 512},
            {"failed", "", "", 3 * 1024 * 1024},
            {"refused", "DOCUMENT_HASH_MISMATCH", "Act", 88},
        };
        int minute = 0;
        for (const auto& job : jobs) {
            const auto id = Uuid::random();
            history.append(HistoryEntry{.jobId = id,
                                        .sha256 = digest.substr(1) + std::to_string(minute),
                                        .size = job.size,
                                        .documentKind = job.kind,
                                        .receivedAt = start + std::chrono::minutes(minute++),
                                        .outcome = "received"});
            history.append(HistoryEntry{
                .jobId = id, .deliveredAt = now(), .outcome = job.outcome, .failure = job.failure});
        }

        HistoryView view(root.path());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* table = view.findChild<QTableWidget*>(QStringLiteral("historyTable"));
        QVERIFY(table && table->isVisible());
        QCOMPARE(table->rowCount(), 4);
        const auto text = [table](int row, int column) { return table->item(row, column)->text(); };
        QCOMPARE(text(0, 1), QStringLiteral("Act"));
        QCOMPARE(text(0, 3), QStringLiteral("отклонено до подписи: ") +
                                 ui::qtext(messageForCode("DOCUMENT_HASH_MISMATCH")));
        QCOMPARE(text(1, 1), QStringLiteral("не XML"));
        QCOMPARE(text(1, 2), QStringLiteral("3,0 МБ"));
        QCOMPARE(text(1, 3), QStringLiteral("прервано, передано как неудача"));
        QCOMPARE(text(2, 3), QStringLiteral("не подписано: ") +
                                 ui::qtext(messageForCode("TOKEN_PIN_REJECTED")));
        QCOMPARE(table->item(2, 3)->toolTip(), QStringLiteral("TOKEN_PIN_REJECTED"));
        QCOMPARE(text(3, 3), QStringLiteral("подписано"));
        QCOMPARE(text(3, 2), QStringLiteral("2,3 КБ"));
        QCOMPARE(text(3, 4), QString::fromStdString(digest.substr(1) + "0"));

        // The selected job's whole digest, ready to copy.
        auto* digestField = view.findChild<QLineEdit*>(QStringLiteral("historyDigest"));
        QVERIFY(digestField && digestField->isReadOnly());
        QCOMPARE(digestField->text(), QString::fromStdString(digest.substr(1) + "3"));
        table->selectRow(3);
        QCOMPARE(digestField->text(), text(3, 4));

        if (const auto directory = qEnvironmentVariable("KESTO_SCREENSHOT_DIR");
            !directory.isEmpty()) {
            QVERIFY(view.grab().save(directory + QStringLiteral("/history-view.png")));
        }
    }

    void saysSoWhenNothingWasSigned() {
        kesto::testing::TemporaryDirectory root;
        HistoryView view(root.path());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!view.findChild<QTableWidget*>(QStringLiteral("historyTable"))->isVisible());
        const auto* empty = view.findChild<QLabel*>(QStringLiteral("historyEmpty"));
        QVERIFY(empty && empty->isVisible());
        QCOMPARE(empty->text().toStdString(), std::string(platformText().history.empty));
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    applyLightAppearance(application);
    HistoryViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "history_view_test.moc"
