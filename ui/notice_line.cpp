#include "ui/notice_line.hpp"

#include "ui/light_style.hpp"

namespace kesto::ui {

NoticeLine::NoticeLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("noticeLine"));
    setFont(textFont(TextStyle::Callout));
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(0, 12, 0, 0);
    setVisible(false);
}

void NoticeLine::setNotice(const QString& notice, bool error) {
    error_ = error;
    setTextColor(*this, error ? errorColor() : secondaryColor());
    if (text() != notice) {
        setText(notice);
    }
    setVisible(!notice.isEmpty());
}

} // namespace kesto::ui
