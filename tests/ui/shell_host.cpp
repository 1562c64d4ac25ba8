// The application shell as a real process on a model whose collaborators are stand-ins: a
// saved connection in memory and a service whose poll, once stopped, takes `--slow-stop=MS`
// more to end. Tells on standard output what the shell does:
//   "shown" when the main window appears, "hidden" after `--close-window` closed it,
//   "alert <text>" for a start-up alert (dismissed at once), "polling" when the agent waits in
//   its poll, "agent stopped" when the slow poll has ended, "stopping" when the window shows
//   that the application is quitting.
// `--no-connection` starts with nothing saved; `--quit-from-window` presses the window's
// "Завершить работу" once it is shown.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "app/app_model.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/support/model_fixture.hpp"
#include "ui/desktop/shell.hpp"

using namespace kesto;

namespace {

int slowStopMs = 0;
bool closeWindow = false;
bool noConnection = false;
bool quitFromWindow = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class SlowService : public KestoService {
public:
    explicit SlowService(Connection connection) : connection_(std::move(connection)) {}

    Json call(std::string_view, const Json&, const std::optional<std::string>&,
              std::stop_token) override {
        return Json::object();
    }
    Json agent(const Connection&, const Json& body, std::stop_token stop) override {
        if (body.value("action", "") != "poll") {
            return Json::object();
        }
        say("polling");
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait(lock, stop, [] { return false; });
        std::this_thread::sleep_for(std::chrono::milliseconds(slowStopMs));
        say("agent stopped");
        throw Cancelled();
    }
    DeviceStatus status(const Connection& connection, std::stop_token) override {
        return DeviceStatus{connection.id, "Рабочий", connection.certificate.thumbprint,
                            true,          false,     "linux"};
    }

private:
    Connection connection_;
};

class Probe : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) {
            return false;
        }
        if (watched->objectName() == QStringLiteral("mainWindow")) {
            auto* window = static_cast<QWidget*>(watched);
            say("shown");
            if (closeWindow) {
                closeWindow = false;
                QTimer::singleShot(0, window, [window] {
                    window->close();
                    say(window->isVisible() ? "still visible" : "hidden");
                });
            }
            if (quitFromWindow) {
                quitFromWindow = false;
                QTimer::singleShot(200, window, [window] {
                    auto* quit = window->findChild<QPushButton*>(QStringLiteral("quitButton"));
                    say(quit->isVisible() ? "quit offered" : "no quit button");
                    quit->click();
                    if (window->findChild<QLabel*>(QStringLiteral("progressText"))
                            ->text()
                            .startsWith(QStringLiteral("Завершаем работу"))) {
                        say("stopping");
                    }
                });
            }
        } else if (watched->objectName() == QStringLiteral("startAlert")) {
            auto* box = static_cast<QMessageBox*>(watched);
            say("alert " + box->informativeText().toStdString());
            QTimer::singleShot(0, box, [box] { box->accept(); });
        }
        return false;
    }
};

void installProbe() {
    auto* probe = new Probe;
    probe->setParent(qApp);
    qApp->installEventFilter(probe);
}
Q_COREAPP_STARTUP_FUNCTION(installProbe)

} // namespace

int main(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], "--slow-stop=", 12) == 0) {
            slowStopMs = std::atoi(argv[k] + 12);
        } else if (std::strcmp(argv[k], "--close-window") == 0) {
            closeWindow = true;
        } else if (std::strcmp(argv[k], "--no-connection") == 0) {
            noConnection = true;
        } else if (std::strcmp(argv[k], "--quit-from-window") == 0) {
            quitFromWindow = true;
        }
    }
    return ui::runShell(argc, argv, [](const std::filesystem::path& root) {
        const Connection saved = test::testConnection();
        auto vault = std::make_unique<test::MemoryVault>();
        if (!noConnection) {
            vault->save(saved);
        }
        auto signer = std::make_unique<test::ListingSigner>();
        signer->list({});
        return std::make_unique<AppModel>(std::make_unique<SlowService>(saved), std::move(vault),
                                          std::move(signer),
                                          std::make_unique<test::FakeLoginItem>(), root);
    });
}
