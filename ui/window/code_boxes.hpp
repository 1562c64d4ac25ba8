#pragma once

#include <array>
#include <functional>

#include <QStringList>
#include <QWidget>

class QLineEdit;

namespace kesto::ui {

// The six SMS-code boxes. A change of box i spreads its digits over the boxes from i on and
// moves the focus forward; focus never moves backwards by itself.
class CodeBoxes : public QWidget {
    Q_OBJECT
public:
    static constexpr int count = 6;

    // The two-way binding to the six entries (normally the model's `otp`).
    struct Binding {
        std::function<QStringList()> read;
        std::function<void(const QStringList&)> write;
    };

    explicit CodeBoxes(Binding binding, QWidget* parent = nullptr);

    // Shows the bound entries; the boxes are disabled while `busy`.
    void refresh(bool busy);
    void focusFirst();

    [[nodiscard]] QLineEdit* box(int index) const {
        return boxes_[static_cast<std::size_t>(index)];
    }
    // The index of the box with keyboard focus, or -1.
    [[nodiscard]] int focusedBox() const;

private:
    void edited(int index, const QString& text);
    void showEntries();

    Binding binding_;
    std::array<QLineEdit*, count> boxes_{};
};

} // namespace kesto::ui
