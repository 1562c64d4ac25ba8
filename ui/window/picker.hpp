#pragma once

#include <QComboBox>
#include <QWheelEvent>

namespace kesto::ui {

// A drop-down whose choice changes only when the user opens it or uses the keyboard: the
// mouse wheel over a closed one scrolls the page instead of silently changing the choice.
class Picker : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

} // namespace kesto::ui
