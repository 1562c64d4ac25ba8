#include "ui/step_sidebar.hpp"

#include <algorithm>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/view_text.hpp"

namespace kesto::ui {

StepSidebar::StepSidebar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("sidebar"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, panelColor());
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(25);
    column->addWidget(makeText(QStringLiteral("ПОДКЛЮЧЕНИЕ"), TextStyle::Caption, true, this));
    for (const Step step : allSteps) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        Row& widgets = rows_[static_cast<std::size_t>(raw(step))];
        widgets.number = new QLabel(QString::number(raw(step) + 1), this);
        widgets.number->setFixedWidth(15);
        widgets.label = new QLabel(qtext(stepLabel(step)), this);
        widgets.label->setObjectName(QStringLiteral("stepLabel%1").arg(raw(step)));
        row->addWidget(widgets.number);
        row->addWidget(widgets.label, 1);
        column->addLayout(row);
    }
    column->addStretch(1);

    // As wide as its longest label in the current step's weight, whatever the font.
    QFont current = textFont(TextStyle::Body);
    current.setWeight(QFont::DemiBold);
    int numbers = 0;
    int labels = QFontMetrics(current).horizontalAdvance(QStringLiteral("ПОДКЛЮЧЕНИЕ"));
    for (const Row& row : rows_) {
        row.number->setFont(current);
        row.label->setFont(current);
        numbers = std::max(numbers, row.number->sizeHint().width());
        labels = std::max(labels, row.label->sizeHint().width());
    }
    for (const Row& row : rows_) {
        row.number->setFixedWidth(numbers);
    }
    const auto margins = column->contentsMargins();
    setFixedWidth(margins.left() + numbers + 12 + labels + margins.right() +
                  QFontMetrics(current).averageCharWidth());
}

void StepSidebar::refresh(Step current) {
    for (const Step step : allSteps) {
        const Row& row = rows_[static_cast<std::size_t>(raw(step))];
        const bool now = step == current;
        for (QLabel* label : {row.number, row.label}) {
            QFont font = textFont(TextStyle::Body);
            font.setWeight(now ? QFont::DemiBold : QFont::Normal);
            label->setFont(font);
            setTextColor(*label, now ? brandColor() : secondaryColor());
        }
    }
}

} // namespace kesto::ui
