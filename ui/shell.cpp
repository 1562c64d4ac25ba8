#include "ui/shell.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/app_model.hpp"
#include "app/termination_signals.hpp"
#include "core/application_id.hpp"
#include "core/failure.hpp"
#include "storage/app_lock.hpp"
#include "storage/private_directory.hpp"
#include "ui/app_icon.hpp"
#include "ui/connection_notices.hpp"
#include "ui/desktop_notifier.hpp"
#include "ui/instance_channel.hpp"
#include "ui/light_style.hpp"
#include "ui/platform_shell.hpp"
#include "ui/quit_controller.hpp"
#include "ui/signer_window.hpp"
#include "ui/tray_item.hpp"
#include "ui/waiting_notices.hpp"

namespace kesto::ui {
namespace {

// How long a second start waits for the running copy to show its window.
constexpr int showAnswerMs = 1000;
// How long a start at login waits for a tray host before it shows the window.
constexpr int trayWaitMs = 8000;

bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], wanted) == 0) {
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
    const bool background = hasArgument(argc, argv, "--background");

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
    // Without a tray the window is the only way to quit, and closing it says what goes on.
    window->setTrayShown(tray->shown());
    QObject::connect(tray.get(), &TrayItem::shownChanged, window.get(),
                     [&window, &tray] { window->setTrayShown(tray->shown()); });
    QObject::connect(window.get(), &SignerWindow::quitRequested, &platform,
                     &PlatformShell::requestTermination);
    // The saved connection is read once, now; what depends on it waits for the reading.
    bool restored = false;
    std::vector<std::function<void()>> afterRestore;
    const auto whenRestored = [&restored, &afterRestore](std::function<void()> then) {
        if (restored) {
            then();
        } else {
            afterRestore.push_back(std::move(then));
        }
    };
    // Known once restoring's action has ended; the first status request may still be open.
    const auto markRestored = [&restored, &afterRestore, &model] {
        if (restored || !model->restored() || model->busy()) {
            return;
        }
        restored = true;
        for (auto& then : std::exchange(afterRestore, {})) {
            then();
        }
    };
    QObject::connect(model.get(), &AppModel::changed, &quit, markRestored);
    model->restore().then(markRestored);
    // Decided once the window is hidden, and once the connection is known.
    QObject::connect(window.get(), &SignerWindow::closed, &quit, [&] {
        QTimer::singleShot(0, &quit, [&] {
            whenRestored([&] {
                if (tray->shown() || quit.quitting() || window->isVisible()) {
                    return;
                }
                if (!model->connection() && !model->storeLocked()) {
                    // Nothing to sign and nothing to hold the lock for.
                    platform.requestTermination();
                    return;
                }
                notices.windowClosed();
            });
        });
    });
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

    if (background) {
        // Started at login: sign in the background when there is a connection to sign with
        // and a tray to come back through. A panel that starts after the application is
        // waited for a while before the window stands in for it.
        auto decided = std::make_shared<bool>(false);
        const auto decide = [&model, &window, &tray, &whenRestored, decided] {
            if (std::exchange(*decided, true)) {
                return;
            }
            whenRestored([&model, &window, &tray] {
                if (!model->connection() || !tray->shown()) {
                    bringForward(*window);
                }
            });
        };
        if (tray->shown()) {
            decide();
        } else {
            QObject::connect(tray.get(), &TrayItem::shownChanged, window.get(), decide);
            QTimer::singleShot(trayWaitMs, window.get(), decide);
        }
    } else {
        bringForward(*window);
    }

    const int status = QApplication::exec();
    // Actions the shutdown cancelled end on the event loop.
    QCoreApplication::sendPostedEvents();
    window.reset();
    tray.reset();
    return status;
}

} // namespace kesto::ui
