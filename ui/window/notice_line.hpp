#pragma once

#include <QLabel>

namespace kesto::ui {

// The line under the form: red for the failure that ended an action, grey for information,
// selectable for copying, and taking no space at all when empty.
class NoticeLine : public QLabel {
    Q_OBJECT
public:
    explicit NoticeLine(QWidget* parent = nullptr);

    void setNotice(const QString& text, bool error);
    [[nodiscard]] bool isError() const { return error_; }

private:
    bool error_ = false;
};

} // namespace kesto::ui
