#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace kesto {
class AppModel;
}

namespace kesto::ui {

// One step's screen: elements stacked leading, 18 apart, shown again from the model on every
// change. Holds no state of its own.
class StepScreen : public QWidget {
    Q_OBJECT
public:
    StepScreen(AppModel& model, QWidget* parent);

    virtual void refresh() = 0;
    // Called when the screen replaces another one.
    virtual void entered() {}

protected:
    AppModel& model_;
    QVBoxLayout* rows_;
};

} // namespace kesto::ui
