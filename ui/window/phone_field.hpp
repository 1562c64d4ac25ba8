#pragma once

#include <functional>

#include <QLineEdit>
#include <QString>

namespace kesto::ui {

// The phone number input: whatever is typed or pasted is reduced to the national digits,
// written to the bound value and shown again through the mask, the cursor after the last digit.
class PhoneField : public QLineEdit {
    Q_OBJECT
public:
    // The two-way binding to the national digits (normally the model's `digits`).
    struct Binding {
        std::function<QString()> read;
        std::function<void(const QString&)> write;
    };

    explicit PhoneField(Binding binding, QWidget* parent = nullptr);

    // Shows the bound digits again; touches neither text nor cursor when nothing changed.
    void refresh();

    // Cursor offset just after the last of n digits in the mask.
    [[nodiscard]] static int cursorOffset(int digitCount);

signals:
    // Return or Enter, whatever the number of digits.
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void edited(const QString& text);
    void render(const QString& digits);

    Binding binding_;
};

} // namespace kesto::ui
