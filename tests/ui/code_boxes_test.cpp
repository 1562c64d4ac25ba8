#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include "ui/window/code_boxes.hpp"
#include "ui/window/light_style.hpp"

using kesto::ui::CodeBoxes;

class CodeBoxesTest : public QObject {
    Q_OBJECT

private:
    QStringList entries_;
    CodeBoxes* boxes_ = nullptr;

    void fresh(const QStringList& entries) {
        delete boxes_;
        entries_ = entries;
        boxes_ = new CodeBoxes(
            {[this] { return entries_; }, [this](const QStringList& value) { entries_ = value; }});
        boxes_->refresh(false);
        boxes_->show();
        boxes_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(boxes_));
    }

    static QStringList blank() { return QStringList(CodeBoxes::count, QString()); }

private slots:
    void cleanup() {
        delete boxes_;
        boxes_ = nullptr;
    }

    // How an edit of one box spreads over the boxes and where the focus goes.
    void distribution_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("focus");
        const QStringList empty = blank();
        const QStringList all{"1", "2", "3", "4", "5", "6"};
        QTest::newRow("six digits pasted into the first box")
            << empty << 0 << "123456" << true << all << 5;
        QTest::newRow("six digits pasted into box 3")
            << empty << 3 << "123456" << true << QStringList{"", "", "", "1", "2", "3"} << 5;
        QTest::newRow("a code with spaces and hyphens")
            << empty << 0 << "12 34-56" << true << all << 5;
        QTest::newRow("pasted text without digits empties the box")
            << QStringList{"7", "", "", "", "", ""} << 0 << "код" << true << empty << 0;
        QTest::newRow("two pasted digits into box 1")
            << empty << 1 << "12" << true << QStringList{"", "1", "2", "", "", ""} << 3;
        QTest::newRow("a digit typed into box 0")
            << empty << 0 << "4" << false << QStringList{"4", "", "", "", "", ""} << 1;
        QTest::newRow("a digit typed into box 4")
            << empty << 4 << "4" << false << QStringList{"", "", "", "", "4", ""} << 5;
        QTest::newRow("a digit typed into box 5")
            << empty << 5 << "4" << false << QStringList{"", "", "", "", "", "4"} << 5;
        QTest::newRow("a digit typed after the one in box 1")
            << QStringList{"", "3", "", "", "", ""} << 1 << "8" << false
            << QStringList{"", "3", "8", "", "", ""} << 3;
        QTest::newRow("a digit typed after the one in box 4")
            << QStringList{"", "", "", "", "3", ""} << 4 << "8" << false
            << QStringList{"", "", "", "", "3", "8"} << 5;
        QTest::newRow("a letter typed is dropped") << empty << 2 << "a" << false << empty << 2;
        QTest::newRow("full-width digits are dropped")
            << empty << 0 << QStringLiteral("１２３") << true << empty << 0;
        QTest::newRow("digits beyond box 5 are dropped")
            << empty << 4 << "98765" << true << QStringList{"", "", "", "", "9", "8"} << 5;
    }
    void distribution() {
        QFETCH(QStringList, before);
        QFETCH(int, box);
        QFETCH(QString, typed);
        QFETCH(bool, paste);
        QFETCH(QStringList, after);
        QFETCH(int, focus);
        fresh(before);
        QLineEdit* edit = boxes_->box(box);
        edit->setFocus();
        edit->end(false);
        if (paste) {
            QApplication::clipboard()->setText(typed);
            edit->selectAll();
            QTest::keySequence(edit, QKeySequence::Paste);
        } else {
            QTest::keyClicks(edit, typed);
        }
        QCOMPARE(entries_, after);
        QCOMPARE(boxes_->focusedBox(), focus);
        for (int index = 0; index < CodeBoxes::count; ++index) {
            QCOMPARE(boxes_->box(index)->text(), after[index]);
        }
    }

    void deletingADigitKeepsTheFocus() {
        fresh(QStringList{"1", "2", "3", "", "", ""});
        boxes_->box(2)->setFocus();
        boxes_->box(2)->end(false);
        QTest::keyClick(boxes_->box(2), Qt::Key_Backspace);
        QCOMPARE(entries_, (QStringList{"1", "2", "", "", "", ""}));
        QCOMPARE(boxes_->focusedBox(), 2);
    }

    void boxesAreDisabledWhileBusy() {
        fresh(blank());
        boxes_->refresh(true);
        for (int index = 0; index < CodeBoxes::count; ++index) {
            QVERIFY(!boxes_->box(index)->isEnabled());
        }
        QTest::keyClicks(boxes_->box(0), QStringLiteral("1"));
        QCOMPARE(entries_, blank());
    }

    void entriesSetFromOutsideAreShown() {
        fresh(blank());
        entries_ = QStringList{"9", "8", "7", "6", "5", "4"};
        boxes_->refresh(false);
        QCOMPARE(boxes_->box(0)->text(), QStringLiteral("9"));
        QCOMPARE(boxes_->box(5)->text(), QStringLiteral("4"));
        QCOMPARE(boxes_->box(3)->size(), QSize(48, 55));
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kesto::ui::applyLightAppearance(application);
    CodeBoxesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "code_boxes_test.moc"
