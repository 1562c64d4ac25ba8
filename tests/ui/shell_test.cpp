#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include "tests/support/temporary_directory.hpp"

// The shell as real processes (shell_host) sharing one support directory.
class ShellTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<kesto::testing::TemporaryDirectory> home_;

    // Standard error goes to the test's own unless `errors` keeps it for reading.
    std::unique_ptr<QProcess> start(const QStringList& arguments,
                                    std::optional<std::filesystem::path> home = std::nullopt,
                                    bool errors = false) {
        const auto folder = QString::fromStdString(home.value_or(home_->path()).string());
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Both: the support directory follows the data home on Linux and the home on macOS.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), folder);
        environment.insert(QStringLiteral("HOME"), folder);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(errors ? QProcess::SeparateChannels
                                              : QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(KESTO_SHELL_HOST), arguments);
        if (!process->waitForStarted()) {
            throw std::runtime_error("shell_host did not start");
        }
        return process;
    }

    // The next line the process writes; "polling" only where asked for.
    static QString line(QProcess& process, bool polling = true, int timeoutMs = 20000) {
        while (true) {
            while (!process.canReadLine()) {
                if (!process.waitForReadyRead(timeoutMs)) {
                    return QStringLiteral("<nothing>");
                }
            }
            const QString text = QString::fromUtf8(process.readLine()).trimmed();
            if (polling || text != QStringLiteral("polling")) {
                return text;
            }
        }
    }
    static QString event(QProcess& process) { return line(process, false); }

    static void signal(QProcess& process, int number) {
        ::kill(static_cast<pid_t>(process.processId()), number);
    }

private slots:
    void init() { home_ = std::make_unique<kesto::testing::TemporaryDirectory>(); }
    void cleanup() { home_.reset(); }

    void secondStartShowsTheFirstWindow() {
        auto first = start({QStringLiteral("--close-window")});
        QCOMPARE(event(*first), QStringLiteral("shown"));
        QCOMPARE(event(*first), QStringLiteral("hidden"));

        auto second = start({});
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        // Neither a window nor an alert of its own.
        QCOMPARE(second->readAllStandardOutput(), QByteArray());
        QCOMPARE(event(*first), QStringLiteral("shown"));

        signal(*first, SIGTERM);
        QVERIFY(first->waitForFinished(20000));
        QCOMPARE(first->exitCode(), 0);
    }

    void alertWhenTheRunningCopyDoesNotAnswer() {
        auto first = start({});
        QCOMPARE(event(*first), QStringLiteral("shown"));
        signal(*first, SIGSTOP);

        auto second = start({});
        QCOMPARE(event(*second),
                 QStringLiteral("alert KESTO уже запущен, но не отвечает. Подождите немного и "
                                "запустите KESTO снова. Если окно так и не появится, "
                                "перезагрузите компьютер."));
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);

        signal(*first, SIGCONT);
        signal(*first, SIGTERM);
        QVERIFY(first->waitForFinished(20000));
    }

    void quitWaitsForTheShutdown_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void quitWaitsForTheShutdown() {
        QFETCH(int, signalNumber);
        auto process = start({QStringLiteral("--slow-stop=1500")});
        QCOMPARE(line(*process), QStringLiteral("shown"));
        QCOMPARE(line(*process), QStringLiteral("polling"));
        signal(*process, signalNumber);
        // The process ends only after the agent's slow stop.
        QCOMPARE(line(*process), QStringLiteral("agent stopped"));
        QVERIFY(process->waitForFinished(20000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    void secondQuitEndsAtOnce() {
        auto process = start({QStringLiteral("--slow-stop=60000")});
        QCOMPARE(line(*process), QStringLiteral("shown"));
        QCOMPARE(line(*process), QStringLiteral("polling"));
        signal(*process, SIGTERM);
        // Still running: the shutdown waits for the agent.
        QVERIFY(!process->waitForFinished(1000));
        signal(*process, SIGTERM);
        QVERIFY(process->waitForFinished(10000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY(!process->readAllStandardOutput().contains("agent stopped"));
    }

    // No tray here (offscreen): closing the window ends the program only with nothing saved.
    void closingWithoutATray_data() {
        QTest::addColumn<bool>("connection");
        QTest::newRow("nothing saved: the program ends") << false;
        QTest::newRow("a connection: signing goes on") << true;
    }
    void closingWithoutATray() {
        QFETCH(bool, connection);
        QStringList arguments{QStringLiteral("--close-window")};
        if (!connection) {
            arguments << QStringLiteral("--no-connection");
        }
        auto process = start(arguments);
        QCOMPARE(event(*process), QStringLiteral("shown"));
        QCOMPARE(event(*process), QStringLiteral("hidden"));
        QCOMPARE(process->waitForFinished(connection ? 1500 : 10000), !connection);
        if (connection) {
            signal(*process, SIGTERM);
            QVERIFY(process->waitForFinished(20000));
        }
        QCOMPARE(process->exitCode(), 0);
    }

    // "Завершить работу" in the window: the same shutdown as the tray's, shown as it runs.
    void quitFromTheWindow() {
        auto process =
            start({QStringLiteral("--quit-from-window"), QStringLiteral("--slow-stop=1500")});
        QCOMPARE(event(*process), QStringLiteral("shown"));
        QCOMPARE(event(*process), QStringLiteral("quit offered"));
        QCOMPARE(event(*process), QStringLiteral("stopping"));
        QCOMPARE(event(*process), QStringLiteral("agent stopped"));
        QVERIFY(process->waitForFinished(20000));
        QCOMPARE(process->exitCode(), 0);
    }

    // Started at login with no tray: the window comes, but only after a wait for a late panel.
    void backgroundWithoutATrayShowsTheWindowAfterAWait() {
        QElapsedTimer clock;
        clock.start();
        auto process = start({QStringLiteral("--background")});
        QCOMPARE(event(*process), QStringLiteral("shown"));
        QVERIFY2(clock.elapsed() >= 7000, qPrintable(QString::number(clock.elapsed())));
        signal(*process, SIGTERM);
        QVERIFY(process->waitForFinished(20000));
    }

    // A home so deep that the instance socket's path is longer than a socket path may be: the
    // window comes all the same, and standard error says what a second start cannot do.
    void aSocketThatCannotListenIsReported() {
        const auto deep = home_->path() / std::string(120, 'd');
        std::filesystem::create_directories(deep);
        auto process = start({}, deep, true);
        QCOMPARE(event(*process), QStringLiteral("shown"));
        signal(*process, SIGTERM);
        QVERIFY(process->waitForFinished(20000));
        const auto errors = QString::fromUtf8(process->readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("повторный запуск не сможет показать это окно")),
                 qPrintable(errors));
    }

    void startsAgainAfterQuit() {
        auto first = start({});
        QCOMPARE(event(*first), QStringLiteral("shown"));
        signal(*first, SIGTERM);
        QVERIFY(first->waitForFinished(20000));
        auto again = start({});
        QCOMPARE(event(*again), QStringLiteral("shown"));
        signal(*again, SIGTERM);
        QVERIFY(again->waitForFinished(20000));
    }
};

QTEST_GUILESS_MAIN(ShellTest)

#include "shell_test.moc"
