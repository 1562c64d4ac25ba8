// Texts follow the desktop's font: a desktop set to 15 pt gets a window half again as large.
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "ui/window/code_boxes.hpp"
#include "ui/window/light_style.hpp"

using namespace kesto::ui;

class TextScaleTest : public QObject {
    Q_OBJECT

private slots:
    void stylesGrowWithTheDesktopFont() {
        QCOMPARE(textScale(), 1.5);
        // 13 px at 96 dpi is 9.75 pt; the body text is half again as large.
        QCOMPARE(textFont(TextStyle::Body).pointSizeF(), 9.75 * 1.5);
        QVERIFY(textFont(TextStyle::Caption).pointSizeF() < textFont(TextStyle::Body).pointSizeF());
        QCOMPARE(QApplication::font().pointSizeF(), 9.75 * 1.5);
    }

    // Boxes that hold text grow with it, so a digit is never cut.
    void codeBoxesGrowWithTheText() {
        CodeBoxes boxes(
            {[] { return QStringList(6, QStringLiteral("8")); }, [](const QStringList&) {}});
        boxes.refresh(false);
        QLineEdit* box = boxes.box(0);
        QCOMPARE(box->width(), 72);
        QVERIFY(box->fontMetrics().height() < box->height());
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QFont desktop = QApplication::font();
    desktop.setPointSizeF(15);
    QApplication::setFont(desktop);
    applyLightAppearance(application);
    TextScaleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "text_scale_test.moc"
