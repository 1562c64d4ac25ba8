/*
 * Splits a numeric code over six one-digit line edits while the bound list stays the only record
 * of it. An edit in a box goes through edited(), which reads the list, changes it, writes it back
 * and redraws the boxes from a fresh read. refresh() does the same redraw for changes that come
 * from outside. Redrawing uses setText, which does not emit textEdited, so it cannot start another
 * edit.
 */
#include "ui/window/code_boxes.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLineEdit>

#include "ui/window/light_style.hpp"

namespace kesto::ui {
namespace {

// Keeps 0 to 9 only. Digits of other scripts, which QChar::isDigit would accept, are dropped along
// with letters, spaces and dashes.
QString asciiDigits(const QString& text) {
    QString digits;
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9') {
            digits.append(c);
        }
    }
    return digits;
}

} // namespace

CodeBoxes::CodeBoxes(Binding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("codeBoxes"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // No maximum length is set on a box, so a pasted code arrives whole in edited() and can be
    // spread from there.
    for (int index = 0; index < count; ++index) {
        auto* box = new QLineEdit(this);
        box->setObjectName(QStringLiteral("codeBox%1").arg(index));
        box->setAccessibleName(QStringLiteral("Цифра кода %1").arg(index + 1));
        box->setAlignment(Qt::AlignCenter);
        box->setFont(textFont(TextStyle::Title2));
        box->setFixedSize(scaled(48), scaled(55));
        box->setInputMethodHints(Qt::ImhDigitsOnly);
        connect(box, &QLineEdit::textEdited, this,
                [this, index](const QString& text) { edited(index, text); });
        boxes_[static_cast<std::size_t>(index)] = box;
        row->addWidget(box);
    }
    row->addStretch(1);
}

void CodeBoxes::refresh(bool busy) {
    showEntries();
    for (QLineEdit* box : boxes_) {
        box->setEnabled(!busy);
    }
}

void CodeBoxes::showEntries() {
    const QStringList entries = binding_.read();
    for (int index = 0; index < count; ++index) {
        QLineEdit* box = boxes_[static_cast<std::size_t>(index)];
        // The bound list may be shorter than six; boxes beyond its end are shown empty.
        const QString entry = index < entries.size() ? entries[index] : QString();
        if (box->text() != entry) {
            box->setText(entry);
        }
    }
}

void CodeBoxes::focusFirst() {
    boxes_[0]->setFocus(Qt::OtherFocusReason);
}

int CodeBoxes::focusedBox() const {
    for (int index = 0; index < count; ++index) {
        if (boxes_[static_cast<std::size_t>(index)]->hasFocus()) {
            return index;
        }
    }
    return -1;
}

void CodeBoxes::edited(int index, const QString& text) {
    const QString digits = asciiDigits(text);
    QStringList entries = binding_.read();
    // Pads the list so that every index from 0 to 5 can be assigned below.
    while (entries.size() < count) {
        entries.append(QString());
    }
    int next = index;
    // One digit replaces the entry and moves on; text without digits, such as a deletion or a
    // letter, empties the entry and leaves the focus here.
    if (digits.size() < 2) {
        entries[index] = digits;
        if (!digits.isEmpty()) {
            next = std::min(index + 1, count - 1);
        }
    } else {
        // Digits past the last box are dropped. "789" in box 4 writes 7 and 8 to boxes 4 and 5,
        // and the focus is capped at 5; "12" in box 2 fills boxes 2 and 3 and focuses box 4.
        const auto written = std::min<qsizetype>(digits.size(), count - index);
        for (qsizetype k = 0; k < written; ++k) {
            entries[index + static_cast<int>(k)] = digits[k];
        }
        next = static_cast<int>(std::min<qsizetype>(index + digits.size(), count - 1));
    }
    binding_.write(entries);
    // The box shows what the model holds, not what was typed.
    showEntries();
    boxes_[static_cast<std::size_t>(next)]->setFocus(Qt::OtherFocusReason);
}

} // namespace kesto::ui
