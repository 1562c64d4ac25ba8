#include "ui/tray_item.hpp"

#include <QSystemTrayIcon>
#include <QTimer>

#include "app/app_model.hpp"
#include "core/platform_text.hpp"
#include "ui/history_view.hpp"
#include "ui/status_icon.hpp"
#include "ui/tray_host.hpp"
#include "ui/view_text.hpp"

namespace kesto::ui {

TrayItem::TrayItem(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
    menu_.setObjectName(QStringLiteral("trayMenu"));
    state_ = menu_.addAction(QString());
    state_->setObjectName(QStringLiteral("trayState"));
    state_->setEnabled(false);
    QAction* open = menu_.addAction(QStringLiteral("Открыть KESTO"));
    open->setObjectName(QStringLiteral("trayOpen"));
    connect(open, &QAction::triggered, this, &TrayItem::openRequested);
    QAction* history = menu_.addAction(qtext(platformText().history.title));
    history->setObjectName(QStringLiteral("trayHistory"));
    connect(history, &QAction::triggered, this, [this] { HistoryView::open(model_.root()); });
    menu_.addSeparator();
    quit_ = menu_.addAction(QStringLiteral("Завершить работу"));
    quit_->setObjectName(QStringLiteral("trayQuit"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit_, &QAction::triggered, this, &TrayItem::quitRequested);

    host_ = new TrayHost(this);
    connect(host_, &TrayHost::appeared, this, [this] {
        retries_ = 0;
        showIcon();
    });
    showIcon();
    connect(&model_, &AppModel::changed, this, &TrayItem::refresh);
    refresh();
}

void TrayItem::showIcon() {
    if (icon_ != nullptr || !host_->mayBePresent()) {
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // A host just come may not answer Qt yet: a few more looks, further and further apart.
        if (retries_ < 6) {
            QTimer::singleShot(250 << retries_++, this, &TrayItem::showIcon);
        }
        return;
    }
    const auto style = statusIconStyle();
    icon_ = new QSystemTrayIcon(style.icon, this);
    icon_->setToolTip(QStringLiteral("KESTO"));
    icon_->setContextMenu(&menu_);
    if (style.clickOpensWindow) {
        connect(icon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) {
                        emit openRequested();
                    }
                });
    }
    icon_->show();
    refresh();
    emit shownChanged();
}

TrayItem::~TrayItem() {
    // The icon refers to the menu; it goes first.
    delete icon_;
}

bool TrayItem::shown() const {
    return icon_ != nullptr && icon_->isVisible();
}

void TrayItem::refresh() {
    const QString state = qtext(model_.readyTitle());
    state_->setText(state);
    if (icon_) {
        icon_->setToolTip(QStringLiteral("KESTO — ") + state);
    }
}

} // namespace kesto::ui
