/*
 * Shows one message at a time and tells assistive technology about it only when the text changes,
 * so setting the same notice repeatedly stays silent.
 */
#include "ui/window/notice_line.hpp"

#include <QAccessible>

#include "ui/window/light_style.hpp"

namespace kesto::ui {

NoticeLine::NoticeLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("noticeLine"));
    setFont(textFont(TextStyle::Callout));
    setWordWrap(true);
    // Markup in a message is shown literally instead of being interpreted.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(0, 12, 0, 0);
    setVisible(false);
}

void NoticeLine::setNotice(const QString& notice, bool error) {
    error_ = error;
    // Applied even if the text is the same, since an unchanged message may switch between error
    // and information.
    setTextColor(*this, error ? errorColor() : secondaryColor());
    const bool changed = text() != notice;
    if (changed) {
        setText(notice);
        setAccessibleName(notice);
    }
    setVisible(!notice.isEmpty());
    // Clearing the line hides it without an announcement.
    if (changed && !notice.isEmpty()) {
        // Screen readers speak a failure at once and read an information as a live update.
        QAccessibleEvent event(this, error ? QAccessible::Alert : QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace kesto::ui
