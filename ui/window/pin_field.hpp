#pragma once

#include <functional>

#include <QLineEdit>

namespace kesto::ui {

// The token PIN: one field that shows dots or the PIN itself, so switching keeps the value.
class PinField : public QLineEdit {
    Q_OBJECT
public:
    struct Binding {
        std::function<QString()> read;
        std::function<void(const QString&)> write;
    };

    explicit PinField(Binding binding, QWidget* parent = nullptr);

    void refresh(bool showPin, bool busy);

private:
    Binding binding_;
};

} // namespace kesto::ui
