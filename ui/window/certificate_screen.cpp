/*
 * Lets the user pick one of the model's certificates and shows the chosen one on a card. The
 * constructor builds every widget once; refresh() then copies the model into them and decides
 * which are visible, so it has to run after each model change. User input takes the other
 * direction: picking an entry stores its thumbprint in the model, and the button asks the model to
 * list the certificates again. The widgets hold no choice of their own, since refresh() selects
 * the entry from the model's thumbprint.
 */
#include "ui/window/certificate_screen.hpp"

#include <cmath>

#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>

#include "app/app_model.hpp"
#include "ui/window/picker.hpp"
#include "ui/window/view_text.hpp"

namespace kesto::ui {
namespace {

// Formats the calendar day on which the moment falls in the local time zone, using the system
// locale's short pattern.
QString numericDate(Date date) {
    // Rounds down rather than towards zero, so moments before 1970 do not slip forward: -0.0005 s
    // gives -0.5 ms and becomes -1, where a plain cast would give 0.
    const auto millis = static_cast<qint64>(std::floor(unixSeconds(date) * 1000.0));
    const QLocale locale = QLocale::system();
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Some locales (C among them) name the month even in their short form.
    if (format.contains(QStringLiteral("MMM"))) {
        format = QStringLiteral("dd.MM.yyyy");
    }
    return locale.toString(QDateTime::fromMSecsSinceEpoch(millis).date(), format);
}

} // namespace

CertificateScreen::CertificateScreen(AppModel& model, QWidget* parent) : StepScreen(model, parent) {
    setObjectName(QStringLiteral("certificateScreen"));
    picker_ = new Picker(this);
    picker_->setObjectName(QStringLiteral("certificatePicker"));
    picker_->setAccessibleName(QStringLiteral("Сертификат"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker_->setMinimumContentsLength(20);
    // activated fires only for a choice made by the user, so clearing, filling and selecting in
    // refresh() never write back to the model.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        model_.setSelectedThumb(picker_->itemData(index).toString().toStdString());
    });
    rows_->addWidget(picker_);

    card_ = makeCard(18, this);
    card_->setObjectName(QStringLiteral("certificateCard"));
    subject_ = makeText({}, TextStyle::Label, false, card_);
    validTo_ = makeText({}, TextStyle::Body, false, card_);
    validTo_->setObjectName(QStringLiteral("validTo"));
    thumbprint_ = makeText({}, TextStyle::Caption, false, card_);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(textFont(TextStyle::Caption).pointSizeF());
    thumbprint_->setFont(mono);
    thumbprint_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Needs makeCard to have given the card a layout already; the labels stack in this order.
    for (QLabel* label : {subject_, validTo_, thumbprint_}) {
        card_->layout()->addWidget(label);
    }
    rows_->addWidget(card_);

    QLabel* noneText = nullptr;
    none_ = makeIconLabel(noneText, style()->standardIcon(QStyle::SP_MessageBoxInformation), this);
    none_->setObjectName(QStringLiteral("noCertificates"));
    noneText->setText(QStringLiteral("Сертификаты не найдены"));
    rows_->addWidget(none_);

    reload_ = new QPushButton(QStringLiteral("Обновить сертификаты"), this);
    reload_->setObjectName(QStringLiteral("reloadCertificates"));
    connect(reload_, &QPushButton::clicked, this, [this] { model_.refreshCertificates(); });
    rows_->addWidget(reload_, 0, Qt::AlignLeft);
}

void CertificateScreen::refresh() {
    const auto& certificates = model_.certificates();
    // The items are rebuilt only if the list differs in length, order, thumbprint or subject. With
    // unequal counts the loop body never runs, so k always stays inside the vector.
    bool same = picker_->count() == static_cast<int>(certificates.size());
    for (int k = 0; same && k < picker_->count(); ++k) {
        const auto& certificate = certificates[static_cast<std::size_t>(k)];
        same = picker_->itemData(k).toString() == qtext(certificate.thumbprint) &&
               picker_->itemText(k) == qtext(certificate.subject);
    }
    if (!same) {
        picker_->clear();
        for (const auto& certificate : certificates) {
            picker_->addItem(qtext(certificate.subject), qtext(certificate.thumbprint));
        }
    }
    // Runs even without a rebuild, because the model's choice can change alone. After a rebuild it
    // also replaces the first item, which a combo box selects by itself when filled. A thumbprint
    // that is not listed gives -1 and leaves nothing selected.
    picker_->setCurrentIndex(picker_->findData(qtext(model_.selectedThumb())));
    picker_->setVisible(!certificates.empty());
    none_->setVisible(certificates.empty());

    const auto* selected = model_.chosenCertificate();
    // Certificates may be listed while none is chosen; the card is then hidden and its labels keep
    // their old text unseen.
    card_->setVisible(selected != nullptr);
    if (selected != nullptr) {
        subject_->setText(qtext(selected->subject));
        validTo_->setText(QStringLiteral("Действует до ") + numericDate(selected->validTo));
        thumbprint_->setText(qtext(selected->thumbprint));
    }
    reload_->setEnabled(!model_.busy());
}

void CertificateScreen::entered() {
    // With an empty list the picker is hidden, so the focus goes to the button that can fill it.
    if (!model_.certificates().empty()) {
        picker_->setFocus(Qt::OtherFocusReason);
    } else {
        reload_->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace kesto::ui
