#include "ui/desktop/shell.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/app_model.hpp"
#include "app/login_item.hpp"
#include "app/termination_signals.hpp"
#include "core/application_id.hpp"
#include "core/failure.hpp"
#include "storage/app_lock.hpp"
#include "storage/private_directory.hpp"
#include "ui/desktop/connection_notices.hpp"
#include "ui/desktop/desktop_notifier.hpp"
#include "ui/desktop/desktop_presence.hpp"
#include "ui/desktop/instance_channel.hpp"
#include "ui/desktop/platform_shell.hpp"
#include "ui/desktop/quit_controller.hpp"
#include "ui/desktop/tray_item.hpp"
#include "ui/desktop/waiting_notices.hpp"
#include "ui/window/app_icon.hpp"
#include "ui/window/light_style.hpp"
#include "ui/window/signer_window.hpp"

namespace kesto::ui {
namespace {

// How long a second start waits for the running copy to show its window.
constexpr int showAnswerMs = 1000;
// How long a start at login waits for a tray host before it shows the window.
constexpr int trayWaitMs = 8000;

bool hasArgument(int argc, char** argv, std::string_view wanted) {
    for (int k = 1; k < argc; ++k) {
        if (argv[k] == wanted) {
            return true;
        }
    }
    return false;
}

void alert(const std::string& text) {
    QMessageBox box;
    box.setObjectName(QStringLiteral("startAlert"));
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("KESTO"));
    box.setText(QStringLiteral("KESTO"));
    box.setInformativeText(QString::fromStdString(text));
    box.exec();
}

// The message of a start-up failure; a file-system error preparing the directory is told as
// the storage failure it is.
std::string startFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure&) {
        return noticeText(error).value_or(std::string());
    } catch (...) {
        return messageForCode("LOCAL_STORAGE_FAILED");
    }
}

// The lock is held by a copy that did not show its window when asked.
std::string runningFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure& failure) {
        if (failure.code() == "ALREADY_RUNNING") {
            return "KESTO уже запущен, но не отвечает. Подождите немного и запустите KESTO "
                   "снова. Если окно так и не появится, перезагрузите компьютер.";
        }
    } catch (...) {
    }
    return startFailure(error);
}

void bringForward(QWidget& window) {
    if (window.isMinimized()) {
        window.showNormal();
    } else {
        window.show();
    }
    window.raise();
    window.activateWindow();
}

// The presence rules' view of the running program.
class ShellDesktop : public DesktopPresence::Desktop {
public:
    ShellDesktop(const std::unique_ptr<AppModel>& model,
                 const std::unique_ptr<SignerWindow>& window, const std::unique_ptr<TrayItem>& tray,
                 const QuitController& quit, PlatformShell& platform, ConnectionNotices& notices)
        : model_(model), window_(window), tray_(tray), quit_(quit), platform_(platform),
          notices_(notices) {}

    bool trayShown() const override { return tray_ && tray_->shown(); }
    bool windowVisible() const override { return window_ && window_->isVisible(); }
    bool hasConnection() const override { return model_ && model_->connection().has_value(); }
    bool storeLocked() const override { return model_ && model_->storeLocked(); }
    bool quitting() const override { return quit_.quitting(); }
    void setWindowTrayShown(bool shown) override {
        if (window_) {
            window_->setTrayShown(shown);
        }
    }
    void bringWindowForward() override {
        if (window_) {
            bringForward(*window_);
        }
    }
    void quit() override { platform_.requestTermination(); }
    void tellSigningGoesOn() override { notices_.windowClosed(); }

private:
    const std::unique_ptr<AppModel>& model_;
    const std::unique_ptr<SignerWindow>& window_;
    const std::unique_ptr<TrayItem>& tray_;
    const QuitController& quit_;
    PlatformShell& platform_;
    ConnectionNotices& notices_;
};

} // namespace

int runShell(int argc, char** argv, const ModelFactory& makeModel) {
    PlatformShell::prepare();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KESTO Signer"));
    // The installed desktop entry's name: desktops match the window to it (Wayland app id).
    QApplication::setDesktopFileName(QString::fromLatin1(kApplicationId));
    QApplication::setWindowIcon(appIcon());
    // Closing the window leaves the agent signing, with or without a tray.
    QApplication::setQuitOnLastWindowClosed(false);
    PlatformShell platform;
    applyLightAppearance(application);
    const bool background = hasArgument(argc, argv, backgroundArgument);

    std::filesystem::path root;
    std::optional<AppLock> lock;
    try {
        root = supportDirectory();
    } catch (...) {
        alert(startFailure(std::current_exception()));
        return 0;
    }
    try {
        lock.emplace(root);
    } catch (...) {
        if (InstanceChannel::askToShow(root, showAnswerMs)) {
            return 0;
        }
        alert(runningFailure(std::current_exception()));
        return 0;
    }

    std::unique_ptr<AppModel> model = makeModel(root);
    auto window = std::make_unique<SignerWindow>(*model);
    auto tray = std::make_unique<TrayItem>(*model);

    DesktopNotifier notifier;
    ConnectionNotices notices(*model, notifier);
    WaitingNotices waiting(*model, notifier);

    QuitController quit(
        [&model, &window](std::function<void()> finished) {
            window->showStopping();
            model->shutdown().then([finished] { finished(); },
                                   [finished](const std::exception&) { finished(); });
        },
        [&] {
            platform.finishTermination([&] {
                window.reset();
                tray.reset();
                model.reset();
            });
        });
    QObject::connect(tray.get(), &TrayItem::quitRequested, &platform,
                     &PlatformShell::requestTermination);
    QObject::connect(&platform, &PlatformShell::terminateRequested, &quit,
                     &QuitController::request);
    QObject::connect(tray.get(), &TrayItem::openRequested, window.get(), [&platform, &window] {
        platform.activate();
        bringForward(*window);
    });
    QObject::connect(&platform, &PlatformShell::reopenRequested, window.get(),
                     [&window] { bringForward(*window); });
    QObject::connect(&notifier, &DesktopNotifier::activated, window.get(), [&platform, &window] {
        platform.activate();
        bringForward(*window);
    });
    QObject::connect(window.get(), &SignerWindow::quitRequested, &platform,
                     &PlatformShell::requestTermination);
    ShellDesktop desktop(model, window, tray, quit, platform, notices);
    DesktopPresence presence(desktop, trayWaitMs);
    QObject::connect(tray.get(), &TrayItem::shownChanged, &presence, &DesktopPresence::trayChanged);
    QObject::connect(window.get(), &SignerWindow::closed, &presence,
                     &DesktopPresence::windowClosed);
    // The saved connection is read once, now; known once restoring's action has ended (the
    // first status request may still be open).
    const auto markRestored = [&presence, &model] {
        if (model->restored() && !model->busy()) {
            presence.connectionKnown();
        }
    };
    QObject::connect(model.get(), &AppModel::changed, &quit, markRestored);
    model->restore().then(markRestored);
    // The system leaves the polling alone only while there is a connection to poll for.
    QObject::connect(model.get(), &AppModel::changed, &platform,
                     [&platform, &model] { platform.keepAwake(model->connection().has_value()); });
    // Ctrl+Q works in the window, not only while the tray menu is open.
    window->addAction(tray->quitAction());

    TerminationSignals signals_;
    QObject::connect(&signals_, &TerminationSignals::received, &quit, &QuitController::request);

    InstanceChannel channel(root);
    // A second start: the running copy comes to the front, as the one the user just opened.
    QObject::connect(&channel, &InstanceChannel::showRequested, window.get(), [&platform, &window] {
        platform.activate();
        bringForward(*window);
    });
    if (!channel.listen()) {
        // Signing goes on; only a second start cannot bring this window forward.
        std::fprintf(stderr, "KESTO Signer: повторный запуск не сможет показать это окно: %s\n",
                     channel.errorString().toUtf8().constData());
    }

    presence.start(background);

    const int status = QApplication::exec();
    // Actions the shutdown cancelled end on the event loop.
    QCoreApplication::sendPostedEvents();
    window.reset();
    tray.reset();
    return status;
}

} // namespace kesto::ui
