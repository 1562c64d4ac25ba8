#pragma once

#include <array>

#include <QFrame>

#include "app/step.hpp"

class QLabel;

namespace kesto::ui {

// The side bar: "ПОДКЛЮЧЕНИЕ" and the five steps, the current one in the brand colour.
class StepSidebar : public QFrame {
    Q_OBJECT
public:
    explicit StepSidebar(QWidget* parent = nullptr);

    void refresh(Step current);

private:
    struct Row {
        QLabel* number;
        QLabel* label;
    };
    std::array<Row, allSteps.size()> rows_{};
};

} // namespace kesto::ui
