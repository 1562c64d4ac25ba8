#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "ui/window/light_style.hpp"
#include "ui/window/notice_line.hpp"
#include "ui/window/pin_field.hpp"
#include "ui/window/resend_button.hpp"

using namespace kesto::ui;

class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void remainingSecondsRoundUp_data() {
        QTest::addColumn<qint64>("ahead");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("42.3 s") << qint64(42300) << qint64(43);
        QTest::newRow("exactly 1 s") << qint64(1000) << qint64(1);
        QTest::newRow("1 ms") << qint64(1) << qint64(1);
        QTest::newRow("now") << qint64(0) << qint64(0);
        QTest::newRow("passed") << qint64(-2500) << qint64(-2);
        QTest::newRow("the distant past") << qint64(-63113904000000) << qint64(-1000000000);
    }
    void remainingSecondsRoundUp() {
        QFETCH(qint64, ahead);
        QFETCH(qint64, seconds);
        // A whole second, so that adding the offsets is exact; the clock's fractions are not.
        const kesto::Date now = kesto::dateFromUnix(1740823200.0);
        QCOMPARE(ResendButton::remainingSeconds(now + std::chrono::milliseconds(ahead), now),
                 seconds);
    }

    void resendCountdownAndAfter() {
        kesto::Date now = kesto::dateFromUnix(1740823200.0);
        const kesto::Date retryAt = now + std::chrono::milliseconds(42300);
        ResendButton button([&] { return retryAt; }, [&] { return now; });
        QSignalSpy requested(&button, &ResendButton::resendRequested);

        button.refresh(false);
        QCOMPARE(button.text(), QStringLiteral("Повторить через 43 с"));
        QVERIFY(!button.isEnabled());

        now = retryAt + std::chrono::milliseconds(1);
        button.refresh(false);
        QCOMPARE(button.text(), QStringLiteral("Отправить СМС ещё раз"));
        QVERIFY(button.isEnabled());
        button.click();
        QCOMPARE(requested.count(), 1);

        button.refresh(true);
        QVERIFY(!button.isEnabled());
    }

    void resendTicksWhileShown() {
        kesto::Date now = kesto::now();
        const kesto::Date retryAt = now + std::chrono::seconds(5);
        ResendButton button([&] { return retryAt; }, [&] { return now; });
        button.show();
        QCOMPARE(button.text(), QStringLiteral("Повторить через 5 с"));
        now = retryAt;
        // The next tick re-evaluates without any model change.
        QTRY_COMPARE_WITH_TIMEOUT(button.text(), QStringLiteral("Отправить СМС ещё раз"), 3000);
    }

    void noticeColoursAndSelection_data() {
        QTest::addColumn<bool>("error");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("error is red") << true << errorColor();
        QTest::newRow("information is grey") << false << secondaryColor();
    }
    void noticeColoursAndSelection() {
        QFETCH(bool, error);
        QFETCH(QColor, colour);
        NoticeLine notice;
        notice.setNotice(QStringLiteral("Не удалось связаться с KESTO."), error);
        QCOMPARE(notice.palette().color(QPalette::WindowText), colour);
        QVERIFY(notice.textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(notice.textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        QVERIFY(!notice.isHidden());
        notice.setSelection(0, 3);
        QCOMPARE(notice.selectedText(), QStringLiteral("Не "));
    }

    void emptyNoticeTakesNoSpace() {
        QWidget with;
        auto* layout = new QVBoxLayout(&with);
        layout->setSpacing(18);
        layout->addWidget(new QLabel(QStringLiteral("Форма")));
        auto* notice = new NoticeLine;
        layout->addWidget(notice);
        QWidget without;
        auto* plain = new QVBoxLayout(&without);
        plain->addWidget(new QLabel(QStringLiteral("Форма")));

        notice->setNotice(QString(), true);
        QCOMPARE(with.sizeHint().height(), without.sizeHint().height());
        notice->setNotice(QStringLiteral("Сообщение"), false);
        QVERIFY(with.sizeHint().height() > without.sizeHint().height());
    }

    void pinSwitchKeepsTheValue() {
        QString pin;
        PinField field({[&] { return pin; }, [&](const QString& value) { pin = value; }});
        field.refresh(false, false);
        field.show();
        field.setFocus();
        QTest::keyClicks(&field, QStringLiteral("12345678"));
        QCOMPARE(pin, QStringLiteral("12345678"));
        QCOMPARE(field.echoMode(), QLineEdit::Password);

        field.refresh(true, false);
        QCOMPARE(field.echoMode(), QLineEdit::Normal);
        QCOMPARE(field.text(), QStringLiteral("12345678"));
        QTest::keyClicks(&field, QStringLiteral("9"));
        field.refresh(false, false);
        QCOMPARE(field.echoMode(), QLineEdit::Password);
        QCOMPARE(field.text(), QStringLiteral("123456789"));
        QCOMPARE(pin, QStringLiteral("123456789"));

        pin.clear();
        field.refresh(false, true);
        QCOMPARE(field.text(), QString());
        QVERIFY(!field.isEnabled());
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    applyLightAppearance(application);
    ControlsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "controls_test.moc"
