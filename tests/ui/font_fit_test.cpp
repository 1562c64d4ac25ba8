// The window at the desktop's font size (KESTO_TEST_FONT_POINTS, and QT_SCALE_FACTOR for a
// high-density screen): in every step, at its least size and at its first size, no control is
// cut, none squeezed below what its text needs, and none reaches past the window's edge.
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/light_style.hpp"
#include "ui/signer_window.hpp"

using namespace kesto;

Q_DECLARE_METATYPE(kesto::Step)

namespace {

QString nameOf(const QWidget* widget) {
    QString name = widget->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        name += QStringLiteral(" «") + label->text().left(30) + QStringLiteral("»");
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        name += QStringLiteral(" «") + button->text() + QStringLiteral("»");
    }
    return name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name;
}

// What is wrong with the widget's geometry, or nothing.
QString clipping(const QWidget& window, const QScrollArea& scroll, const QWidget* widget) {
    const QRect shown(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    // Inside the step's area nothing may pass its right edge; below is what it scrolls to.
    const bool scrolled = scroll.widget()->isAncestorOf(widget);
    const QRect room =
        scrolled ? QRect(scroll.viewport()->mapTo(&window, QPoint(0, 0)), scroll.viewport()->size())
                 : window.rect();
    if (shown.left() < room.left() || shown.right() > room.right() ||
        (!scrolled && (shown.top() < room.top() || shown.bottom() > room.bottom()))) {
        return QStringLiteral("reaches past the edge");
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->text().isEmpty()) {
            return {};
        }
        if (label->wordWrap()) {
            if (label->height() < label->heightForWidth(label->width())) {
                return QStringLiteral("too low for its wrapped text");
            }
        } else if (label->width() < label->sizeHint().width() ||
                   label->height() < label->fontMetrics().height()) {
            return QStringLiteral("narrower than its text");
        }
        return {};
    }
    if (qobject_cast<const QAbstractButton*>(widget) != nullptr ||
        qobject_cast<const QLineEdit*>(widget) != nullptr ||
        qobject_cast<const QComboBox*>(widget) != nullptr) {
        const QSize least = widget->minimumSizeHint();
        if (widget->width() < least.width() || widget->height() < least.height()) {
            return QStringLiteral("squeezed below its least size");
        }
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
            button != nullptr && !button->text().isEmpty() &&
            button->width() < button->fontMetrics().horizontalAdvance(button->text())) {
            return QStringLiteral("narrower than its text");
        }
    }
    return {};
}

} // namespace

class FontFitTest : public QObject {
    Q_OBJECT

private slots:
    void nothingIsCut_data() {
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("tray");
        for (const bool tray : {true, false}) {
            for (const Step step : allSteps) {
                const auto row =
                    QByteArray::number(raw(step) + 1) + (tray ? " with a tray" : " without a tray");
                QTest::newRow(row.constData()) << step << tray;
            }
        }
    }
    void nothingIsCut() {
        QFETCH(Step, step);
        QFETCH(bool, tray);
        kesto::testing::TemporaryDirectory temporary;
        test::ModelFixture fixture(temporary.path(), true, true);
        ui::SignerWindow window(*fixture.model);
        window.setTrayShown(tray);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        fixture.reachReady();
        fixture.model->setStep(step);
        auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("stepScroll"));
        QVERIFY(scroll != nullptr);
        const QSize first = window.size();
        for (const QSize size : {QSize(1, 1), first}) {
            window.resize(size);
            QApplication::processEvents();
            QTest::qWait(20);
            for (const QWidget* widget : window.findChildren<QWidget*>()) {
                if (!widget->isVisibleTo(&window)) {
                    continue;
                }
                const QString fault = clipping(window, *scroll, widget);
                QVERIFY2(fault.isEmpty(),
                         qPrintable(nameOf(widget) + QStringLiteral(": ") + fault +
                                    QStringLiteral(" at ") + QString::number(window.width()) +
                                    QStringLiteral("×") + QString::number(window.height())));
            }
        }
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (const char* points = std::getenv("KESTO_TEST_FONT_POINTS")) {
        QFont desktop = QApplication::font();
        desktop.setPointSizeF(std::atof(points));
        QApplication::setFont(desktop);
    }
    ui::applyLightAppearance(application);
    FontFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "font_fit_test.moc"
