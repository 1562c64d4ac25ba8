#include "ui/signer_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "app/app_model.hpp"
#include "core/platform_text.hpp"
#include "core/version.hpp"
#include "ui/app_icon.hpp"
#include "ui/certificate_screen.hpp"
#include "ui/history_view.hpp"
#include "ui/notice_line.hpp"
#include "ui/phone_screen.hpp"
#include "ui/pin_screen.hpp"
#include "ui/primary_action.hpp"
#include "ui/ready_screen.hpp"
#include "ui/sms_screen.hpp"
#include "ui/step_sidebar.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {
namespace {

QWidget* panel(QWidget* parent) {
    auto* widget = new QFrame(parent);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, panelColor());
    widget->setPalette(palette);
    return widget;
}

} // namespace

SignerWindow::SignerWindow(AppModel& model, Clock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(qtext(platformText().windowTitle));
    setWindowIcon(appIcon());
    setAutoFillBackground(true);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: #d8d8dc;"));
    stack->addWidget(divider);
    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    sidebar_ = new StepSidebar(this);
    middle->addWidget(sidebar_);
    middle->addWidget(makeMainColumn(), 1);
    stack->addLayout(middle, 1);
    stack->addWidget(makeFooter());

    resize(fitToFont());

    // A CSP installed while the window is open, or brought forward by a second start, is seen
    // without closing it first.
    cspCheck_.setInterval(2000);
    connect(&cspCheck_, &QTimer::timeout, this, [this] { model_.recheckCsp(); });

    retryEnd_.setSingleShot(true);
    connect(&retryEnd_, &QTimer::timeout, this, &SignerWindow::refresh);
    connect(&model_, &AppModel::changed, this, &SignerWindow::refresh);
    refresh();
}

QSize SignerWindow::fitToFont() {
    // In characters and lines of body text, so that the window grows with the desktop's font;
    // at the default font the least size is 800 × 590 and fits a 1366 × 768 screen.
    const QFontMetrics body(textFont(TextStyle::Body));
    const QSize least(body.averageCharWidth() * leastColumns, body.lineSpacing() * leastLines);
    // The step's area is at least as wide as the widest of its screens: nothing in it is cut
    // at the right edge, the scroll bar's room included.
    int content = notice_->minimumSizeHint().width();
    for (const StepScreen* screen : screens_) {
        content = std::max(content, screen->minimumSizeHint().width());
    }
    const auto margins = content_->layout()->contentsMargins();
    scroll_->setMinimumWidth(content + margins.left() + margins.right() +
                             2 * scroll_->frameWidth() +
                             style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    // What the rows need whatever the screen; the step scrolls, so on a screen too low for a
    // large font the window keeps to the screen's height where the rows allow it.
    const QSize rows = layout()->totalMinimumSize();
    QSize room(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (const QScreen* shown = QWidget::screen()) {
        room = shown->availableGeometry().size();
    }
    const QSize minimum =
        rows.expandedTo(QSize(least.width(), std::min(least.height(), room.height())));
    const QSize preferred = (least + QSize(body.averageCharWidth() * 6, body.lineSpacing() * 2))
                                .boundedTo(room)
                                .expandedTo(minimum);
    setMinimumSize(minimum);
    return preferred;
}

QWidget* SignerWindow::makeHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(28, 28, 28, 28);
    auto* brand = new QLabel(QStringLiteral("KESTO"), header);
    brand->setFont(textFont(25, QFont::Bold));
    row->addWidget(brand);
    row->addStretch(1);
    row->addWidget(makeText(qtext(platformText().header), TextStyle::Body, true, header));
    quit_ = new QPushButton(QStringLiteral("Завершить работу"), header);
    quit_->setObjectName(QStringLiteral("quitButton"));
    quit_->setToolTip(QStringLiteral("Остановить фоновое подписание и закрыть KESTO"));
    quit_->setVisible(false);
    connect(quit_, &QPushButton::clicked, this, &SignerWindow::quitRequested);
    row->addWidget(quit_);
    return header;
}

QWidget* SignerWindow::makeMainColumn() {
    auto* column = new QWidget(this);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(34, 34, 34, 34);
    rows->setSpacing(18);

    title_ = new QLabel(column);
    title_->setObjectName(QStringLiteral("stepTitle"));
    title_->setFont(textFont(27, QFont::DemiBold));
    title_->setWordWrap(true);
    rows->addWidget(title_);
    description_ = makeText({}, TextStyle::Body, true, column);
    description_->setObjectName(QStringLiteral("stepDescription"));
    rows->addWidget(description_);

    scroll_ = new QScrollArea(column);
    scroll_->setObjectName(QStringLiteral("stepScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll_);
    content_ = content;
    content->setAutoFillBackground(false);
    auto* contentRows = new QVBoxLayout(content);
    contentRows->setContentsMargins(0, 10, 0, 10);
    contentRows->setSpacing(18);
    screens_ = {new PhoneScreen(model_, content), new SmsScreen(model_, clock_, content),
                new CertificateScreen(model_, content), new PinScreen(model_, content),
                new ReadyScreen(model_, content)};
    for (StepScreen* screen : screens_) {
        screen->setVisible(false);
        contentRows->addWidget(screen);
    }
    connect(static_cast<ReadyScreen*>(screens_[raw(Step::ready)]), &ReadyScreen::logoutRequested,
            this, &SignerWindow::confirmLogout);
    notice_ = new NoticeLine(content);
    contentRows->addWidget(notice_);
    contentRows->addStretch(1);
    scroll_->setWidget(content);
    scroll_->viewport()->setAutoFillBackground(false);
    rows->addWidget(scroll_, 1);

    progress_ = new QWidget(column);
    progress_->setObjectName(QStringLiteral("progressRow"));
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(progress_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(80, 8);
    progressRow->addWidget(spinner);
    progressText_ =
        makeText(QStringLiteral("Выполняем действие…"), TextStyle::Body, true, progress_);
    progressText_->setObjectName(QStringLiteral("progressText"));
    progressRow->addWidget(progressText_, 1);
    rows->addWidget(progress_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(14);
    back_ = new QPushButton(QStringLiteral("Назад"), column);
    back_->setObjectName(QStringLiteral("backButton"));
    connect(back_, &QPushButton::clicked, this, &SignerWindow::back);
    actions->addWidget(back_);
    primary_ = new QPushButton(column);
    primary_->setObjectName(QStringLiteral("primaryButton"));
    primary_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    primary_->setFont(textFont(15, QFont::DemiBold));
    primary_->setStyleSheet(
        QStringLiteral(
            "QPushButton#primaryButton { background-color: %1; color: white;"
            " border: none; border-radius: 7px; padding: 8px 16px; }"
            "QPushButton#primaryButton:hover { background-color: %2; }"
            "QPushButton#primaryButton:pressed { background-color: %3; }"
            "QPushButton#primaryButton:focus { border: 3px solid %5; padding: 5px 13px; }"
            "QPushButton#primaryButton:disabled { background-color: %4;"
            " color: rgba(255, 255, 255, 220); }")
            .arg(brandColor().name(), brandColor().lighter(112).name(),
                 brandColor().darker(125).name(), brandColor().lighter(175).name(),
                 brandColor().darker(260).name()));
    connect(primary_, &QPushButton::clicked, this, &SignerWindow::primary);
    actions->addWidget(primary_, 1);
    // "Назад" stands as tall as the primary button beside it.
    primary_->ensurePolished();
    primary_->setText(QStringLiteral("Получить код"));
    const int height = primary_->sizeHint().height();
    primary_->setFixedHeight(height);
    back_->setFixedHeight(height);
    rows->addLayout(actions);
    return column;
}

QWidget* SignerWindow::makeFooter() {
    QWidget* footer = panel(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(18, 18, 18, 18);
    auto* motto = makeText(QStringLiteral("KESTO ID · ключ остаётся на токене"), TextStyle::Caption,
                           true, footer);
    motto->setWordWrap(false);
    row->addWidget(motto);
    row->addStretch(1);
    // On every step, in the tab order: the history outlives a logout, and a desktop without a
    // tray has no other way to it.
    auto* history = new QPushButton(qtext(platformText().history.link), footer);
    history->setObjectName(QStringLiteral("historyButton"));
    history->setAccessibleName(qtext(platformText().history.title));
    history->setFlat(true);
    history->setAutoDefault(false);
    history->setCursor(Qt::PointingHandCursor);
    connect(history, &QPushButton::clicked, this,
            [this] { HistoryView::open(model_.root(), this); });
    row->addWidget(history);
    auto* version = makeText(QString::fromUtf8(kVersion) + QStringLiteral(" · ") +
                                 qtext(platformText().footerPlatform),
                             TextStyle::Caption, true, footer);
    version->setObjectName(QStringLiteral("versionText"));
    version->setWordWrap(false);
    row->addWidget(version);
    return footer;
}

void SignerWindow::refresh() {
    const Step step = model_.step();
    const bool busy = model_.busy();
    title_->setText(qtext(model_.title()));
    description_->setText(qtext(model_.description()));
    sidebar_->refresh(step);

    StepScreen* current = screen(step);
    current->refresh();
    if (shownStep_ != raw(step)) {
        for (StepScreen* other : screens_) {
            other->setVisible(other == current);
        }
        shownStep_ = raw(step);
        enterPending_ = true;
    }
    // A disabled field cannot take the focus: the screen is entered once the action has ended.
    if (enterPending_ && !busy && isVisible()) {
        enterPending_ = false;
        enter(*current);
    }
    notice_->setNotice(qtext(model_.notice()), model_.noticeError());
    // After a failure the keyboard goes back to where the user can act on it: for a new text,
    // and after every action that ends in one, the same failure again included (its disabled
    // field lost the focus meanwhile).
    const QString failure = model_.noticeError() ? qtext(model_.notice()) : QString();
    const bool actionEnded = std::exchange(actionRunning_, busy) && !busy;
    if (!busy && (failure != failureFocused_ || actionEnded)) {
        failureFocused_ = failure;
        if (!failure.isEmpty() && isVisible()) {
            enter(*current);
            if (step == Step::ready) {
                notice_->setFocus(Qt::OtherFocusReason);
            }
        }
    }
    progress_->setVisible(busy || stopping_);
    progressText_->setText(stopping_ ? QStringLiteral("Завершаем работу: останавливаем подписание…")
                                     : QStringLiteral("Выполняем действие…"));
    content_->setEnabled(!stopping_);
    quit_->setEnabled(!stopping_);

    const auto target = backTarget(step);
    back_->setVisible(target.has_value());
    back_->setEnabled(!busy && !stopping_);
    primary_->setText(primaryTitle(step));
    const Date moment = clock_();
    primary_->setEnabled(!stopping_ && !primaryDisabled(model_, moment));

    const bool watchCsp = !model_.cspInstalled() && isVisible();
    if (watchCsp && !cspCheck_.isActive()) {
        cspCheck_.start();
    } else if (!watchCsp) {
        cspCheck_.stop();
    }

    retryEnd_.stop();
    if (step == Step::phone && moment < model_.retryAt()) {
        const double wait = std::ceil((model_.retryAt() - moment).count() * 1000.0) + 1.0;
        retryEnd_.start(static_cast<int>(std::min(wait, 86'400'000.0)));
    }
}

void SignerWindow::setTrayShown(bool shown) {
    quit_->setVisible(!shown);
    static_cast<ReadyScreen*>(screen(Step::ready))->setTrayShown(shown);
    (void)fitToFont();
}

void SignerWindow::showStopping() {
    stopping_ = true;
    refresh();
}

void SignerWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return;
    }
    if (std::exchange(shownBefore_, true)) {
        // What can have changed while the window was closed: the CSP installed, a token
        // plugged in.
        model_.recheckCsp();
        if (model_.step() == Step::certificate && !model_.busy()) {
            model_.refreshCertificates();
        }
    }
    // Loads the saved connection once per process; a later show finds it done.
    model_.restore();
    // Restoring is an action of its own: the screen is entered once it has ended.
    enterPending_ = true;
    refresh();
}

void SignerWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        model_.recheckCsp();
    }
}

void SignerWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    cspCheck_.stop();
}

void SignerWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit closed();
    }
}

void SignerWindow::enter(StepScreen& current) {
    current.entered();
    // A screen with nothing to type or choose leaves the keyboard on the primary button.
    if (!current.isAncestorOf(focusWidget())) {
        primary_->setFocus(Qt::OtherFocusReason);
    }
}

void SignerWindow::keyPressEvent(QKeyEvent* event) {
    // Return reaches the window only when the focused control had no use for it.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // A focused button other than the primary one is what Return presses, as Space would.
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    if (focused != nullptr && focused != primary_) {
        if (focused->isEnabled()) {
            focused->click();
        }
        return;
    }
    if (primary_->isEnabled()) {
        primary_->click();
    }
}

void SignerWindow::primary() {
    if (primaryDisabled(model_, clock_())) {
        return;
    }
    switch (model_.step()) {
    case Step::phone:
        model_.requestSMS();
        break;
    case Step::sms:
        model_.verifySMS(false);
        break;
    case Step::certificate:
        model_.setStep(Step::pin);
        break;
    case Step::pin:
        model_.connect();
        break;
    case Step::ready:
        close();
        break;
    }
}

void SignerWindow::back() {
    if (const auto target = backTarget(model_.step())) {
        model_.setStep(*target);
    }
}

void SignerWindow::confirmLogout() {
    if (confirmation_) {
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("logoutConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("KESTO"));
    box->setText(qtext(platformText().logoutQuestion));
    box->setInformativeText(
        QStringLiteral("После выхода для подключения снова понадобятся телефон, СМС и PIN."));
    QPushButton* leave = box->addButton(QStringLiteral("Выйти и остановить подписание"),
                                        QMessageBox::DestructiveRole);
    leave->setObjectName(QStringLiteral("confirmLogout"));
    QPushButton* cancel = box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelLogout"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, leave] {
        if (box->clickedButton() == leave) {
            model_.logout();
        }
    });
    confirmation_ = box;
    box->open();
}

} // namespace kesto::ui
