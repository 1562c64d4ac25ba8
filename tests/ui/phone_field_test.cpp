#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>

#include "ui/window/light_style.hpp"
#include "ui/window/phone_field.hpp"

using kesto::ui::PhoneField;

class PhoneFieldTest : public QObject {
    Q_OBJECT

private:
    QString digits_;
    PhoneField* field_ = nullptr;

    // A field bound to digits_, shown and focused in its own window.
    void fresh(const QString& digits = {}) {
        delete field_;
        digits_ = digits;
        field_ = new PhoneField(
            {[this] { return digits_; }, [this](const QString& value) { digits_ = value; }});
        field_->show();
        field_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(field_));
        field_->setFocus();
    }

private slots:
    void cleanup() {
        delete field_;
        field_ = nullptr;
    }

    void typing_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("digits");
        QTest::newRow("one digit") << "9"
                                   << "+7 (9__) ___-__-__" << 5 << "9";
        QTest::newRow("three digits") << "912"
                                      << "+7 (912) ___-__-__" << 7 << "912";
        QTest::newRow("four digits") << "9123"
                                     << "+7 (912) 3__-__-__" << 10 << "9123";
        QTest::newRow("ten digits") << "9123456789"
                                    << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("an eleventh digit is dropped") << "91234567890"
                                                      << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("8 and ten digits, key by key") << "89991234567"
                                                      << "+7 (999) 123-45-67" << 18 << "9991234567";
        QTest::newRow("7 and ten digits, key by key") << "79991234567"
                                                      << "+7 (999) 123-45-67" << 18 << "9991234567";
        QTest::newRow("a letter changes nothing") << "91a"
                                                  << "+7 (91_) ___-__-__" << 6 << "91";
        QTest::newRow("only a letter") << "x"
                                       << "" << 0 << "";
    }
    void typing() {
        QFETCH(QString, keys);
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, digits);
        fresh();
        QTest::keyClicks(field_, keys);
        QCOMPARE(field_->text(), text);
        QCOMPARE(field_->cursorPosition(), cursor);
        QCOMPARE(digits_, digits);
    }

    void pasting_data() {
        QTest::addColumn<QString>("pasted");
        QTest::newRow("leading 8 with spaces and hyphens") << "8 912 345-67-89";
        QTest::newRow("+7 with spaces") << "+7 912 345 67 89";
        QTest::newRow("eleven digits from 8") << "89123456789";
        QTest::newRow("the field's own form") << " +7 (912) 345-67-89";
        QTest::newRow("ten national digits") << "9123456789";
    }
    void pasting() {
        QFETCH(QString, pasted);
        fresh();
        QApplication::clipboard()->setText(pasted);
        QTest::keySequence(field_, QKeySequence::Paste);
        QCOMPARE(digits_, QStringLiteral("9123456789"));
        QCOMPARE(field_->text(), QStringLiteral("+7 (912) 345-67-89"));
        QCOMPARE(field_->cursorPosition(), 18);
    }

    void deleting_data() {
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("after");
        QTest::addColumn<QString>("digits");
        QTest::newRow("the last digit") << 18 << "+7 (912) 345-67-8_" << 17 << "912345678";
        QTest::newRow("a middle digit") << 10 << "+7 (912) 456-78-9_" << 17 << "912456789";
        QTest::newRow("the closing bracket") << 8 << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("the space") << 9 << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("a hyphen") << 13 << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("the opening bracket") << 4 << "+7 (912) 345-67-89" << 18 << "9123456789";
        QTest::newRow("the plus") << 1 << "+7 (912) 345-67-89" << 18 << "9123456789";
    }
    void deleting() {
        QFETCH(int, cursor);
        QFETCH(QString, text);
        QFETCH(int, after);
        QFETCH(QString, digits);
        fresh(QStringLiteral("9123456789"));
        QCOMPARE(field_->text(), QStringLiteral("+7 (912) 345-67-89"));
        field_->setCursorPosition(cursor);
        QTest::keyClick(field_, Qt::Key_Backspace);
        QCOMPARE(field_->text(), text);
        QCOMPARE(field_->cursorPosition(), after);
        QCOMPARE(digits_, digits);
    }

    void deletingEverything() {
        fresh(QStringLiteral("9"));
        QTest::keyClick(field_, Qt::Key_Backspace);
        QCOMPARE(digits_, QString());
        QCOMPARE(field_->text(), QString());
        QCOMPARE(field_->placeholderText(), QStringLiteral("+7 (___) ___-__-__"));
    }

    void clearedFromOutside() {
        fresh(QStringLiteral("9123456789"));
        digits_.clear();
        field_->refresh();
        QCOMPARE(field_->text(), QString());
    }

    void refreshWithoutChangeKeepsTheCursor() {
        fresh(QStringLiteral("9123456789"));
        field_->setCursorPosition(3);
        field_->refresh();
        QCOMPARE(field_->cursorPosition(), 3);
    }

    void returnSubmitsWithAnyNumberOfDigits() {
        fresh();
        QSignalSpy submitted(field_, &PhoneField::submitted);
        QTest::keyClicks(field_, QStringLiteral("912"));
        QTest::keyClick(field_, Qt::Key_Return);
        QTest::keyClick(field_, Qt::Key_Enter);
        QCOMPARE(submitted.count(), 2);
        QCOMPARE(digits_, QStringLiteral("912"));
    }

    void disabledFieldTakesNoInput() {
        fresh(QStringLiteral("912"));
        field_->setEnabled(false);
        QTest::keyClicks(field_, QStringLiteral("345"));
        QCOMPARE(digits_, QStringLiteral("912"));
    }

    void accessibleName() {
        fresh();
        QCOMPARE(field_->accessibleName(), QStringLiteral("Номер телефона"));
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kesto::ui::applyLightAppearance(application);
    PhoneFieldTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "phone_field_test.moc"
