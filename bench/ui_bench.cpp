// The application itself (window, tray, model, agent) against the development service, under a
// real X server:
//   1. time from process start to the main window shown and painted, over several starts;
//   2. resident memory after a minute idle on the ready step while the agent polls.
// Run as: xvfb-run -a bash scripts/with-test-services.sh build/default/bench/ui_bench [idle s]
// The application runs as a child process of this program: the same start-up code as
// kesto-signer (ui::runWindowMode), plus a probe that reports the first paint and the ready step.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/enrollment_service.hpp"
#include "core/uuid.hpp"
#include "server/api_client.hpp"
#include "storage/connection_vault_linux.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/desktop/window_mode.hpp"
#include "worker/crypto_worker.hpp"
#include "worker/native_signer.hpp"
#include "worker/process_entry.hpp"

// Runs the same executable as both stopwatch and subject. The measuring process sets up a service,
// fixtures and a paired connection under a throwaway application id, then starts itself again with
// `--probe` and a pipe as stdout. In that child an event filter writes one line at the first paint
// and another at the ready step, and the parent reads them in that order. Seven such starts give
// the timing; one more is left idle for the memory figures and the quit time.
extern char** environ;

using namespace kesto;
using namespace std::chrono_literals;

namespace {

// Set in main before the window code runs, because installProbe reads it while the application
// object is being constructed.
bool probing = false;

// In the application child: tells the parent when the window has painted and when the ready
// step shows.
class Probe : public QObject {
public:
    // Installed on the application object, so it sees the events of the widgets and picks the
    // window by object name. It returns false throughout, which lets each event go on to its
    // receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!painted_ && event->type() == QEvent::Paint &&
            watched->objectName() == QStringLiteral("mainWindow")) {
            // Later paints are ignored, so the line is sent once and one ready timer exists.
            painted_ = true;
            // After the paint pass that this event starts has been flushed.
            QTimer::singleShot(0, [] { say("painted"); });
            // The ready step is found by looking every 50 ms, so its line may come that much late.
            // The start time is unaffected, as it is taken at the first line.
            QTimer* ready = new QTimer(this);
            connect(ready, &QTimer::timeout, this, [ready] {
                for (QWidget* widget : QApplication::allWidgets()) {
                    if (widget->objectName() == QStringLiteral("readyScreen") &&
                        widget->isVisible()) {
                        say("ready");
                        ready->stop();
                    }
                }
            });
            ready->start(50);
        }
        return false;
    }

private:
    static void say(const char* line) {
        std::printf("%s\n", line);
        // Stdout is a pipe here and therefore fully buffered; without the flush the line would sit
        // in the child while the parent waits.
        std::fflush(stdout);
    }
    bool painted_ = false;
};

void installProbe() {
    if (probing) {
        auto* probe = new Probe;
        probe->setParent(qApp);
        qApp->installEventFilter(probe);
    }
}
// Qt calls this from the QCoreApplication constructor, which puts the filter in place before the
// window can paint, without a change to the start-up code being measured.
Q_COREAPP_STARTUP_FUNCTION(installProbe)

struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child startApplication(const std::string& self) {
    int pipeEnds[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the duplicate made on
    // stdout does not carry the flag. Once the parent closes its own write end, the child's exit
    // shows up as end of file in readLine.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--probe"), nullptr};
    Child child;
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    child.output = pipeEnds[0];
    return child;
}

// Waits for one line from the child; throws after `limit`.
std::string readLine(int descriptor, std::chrono::milliseconds limit) {
    std::string line;
    // One deadline for the whole line; the time left is worked out again for each byte, so slow
    // output cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{descriptor, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("the application did not report in time");
        }
        // One byte at a time, so nothing after the newline is taken: a "ready" already in the pipe
        // stays there for the next call. End of file gives 0 and counts as the application having
        // ended.
        if (::read(descriptor, &c, 1) != 1) {
            throw std::runtime_error("the application ended");
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// Waits until the process is gone, so consecutive starts do not overlap and the quit time covers
// the full shutdown.
void stop(Child& child) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
}

// The field includes its colon, as in "VmRSS:". For "VmRSS: 51200 kB" atol skips the blanks, stops
// at the unit and returns 51200, printed later as 50.0 MiB. The result is -1 if the process or the
// field is not there.
long residentKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    disableCoreDumps();
    // Tested before the arguments of this program, so that a process started as a worker does not
    // begin a benchmark.
    if (wantsWorkerMode(argc, argv)) {
        CryptoWorker::run();
    }
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
        probing = true;
        return ui::runWindowMode(argc, argv);
    }
    const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "ui_bench needs an X server: run it under xvfb-run\n");
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    testing::TemporaryDirectory temporary;
    const auto fixtures = temporary.path() / "fixtures";
    const std::string make =
        "bash '" KESTO_SOFTCSP_SCRIPT "' '" + fixtures.string() + "' >/dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "the soft CSP fixtures could not be made\n");
        return 1;
    }
    ::setenv("SOFTCSP_STORE", (fixtures / "single-256").c_str(), 1);
    ::setenv("KESTO_CSP_LIBRARY", KESTO_CSP_LIBRARY_PATH, 1);
    test::DevServiceProcess service(temporary.path() / "service");
    ::setenv("KESTO_SERVICE_ORIGIN", service.origin().c_str(), 1);
    ::setenv("KESTO_CA_FILE", service.caFile().c_str(), 1);
    // A fresh id for each run keeps its saved connection apart from others in the keyring. The
    // child inherits it through the environment, and the vault below must use the same one.
    const std::string appId = "kesto.bench.ui." + Uuid::random().lower();
    ::setenv("KESTO_APP_ID", appId.c_str(), 1);
    // Data and configuration go to the temporary directory, so the user's own neither influence
    // the figures nor change.
    const auto data = temporary.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temporary.path() / "config").c_str(), 1);

    // A paired computer, saved where the application looks for it.
    APIClient api(service.configuration());
    NativeSigner signer(KESTO_SIGNER_PATH);
    SecretServiceVault vault(appId);
    EnrollmentService enrollment(api, vault);
    try {
        (void)enrollment.finish(enrollment.checkpoint(signer.certificates({}).at(0), "12345678",
                                                      "bench", service.pairingCode(), false),
                                {});
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pairing failed (%s); run under scripts/with-test-services.sh\n",
                     failure.what());
        return 1;
    }

    const std::string self = "/proc/self/exe";
    char path[4096] = {};
    // readlink does not terminate the text, so the string is built from the returned length; on
    // failure it is empty.
    const auto length = ::readlink(self.c_str(), path, sizeof(path) - 1);
    const std::string executable(path, length > 0 ? static_cast<std::size_t>(length) : 0);

    // An odd number, so the median is a real sample: index 7 / 2 = 3 of the sorted seven.
    constexpr int starts = 7;
    std::vector<double> times;
    for (int run = 0; run < starts; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        // The lines are told apart by order, not by their text, so the application must write
        // nothing else to stdout before them.
        Child child = startApplication(executable);
        (void)readLine(child.output, 20s); // "painted"
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        (void)readLine(child.output, 20s); // "ready"
        // Reached only after the ready line, so each start runs to the same point before it is
        // ended.
        stop(child);
    }
    std::sort(times.begin(), times.end());
    std::printf("start to window painted: median %.0f ms, best %.0f ms, worst %.0f ms (%d starts;"
                " target 500 ms)\n",
                times[times.size() / 2], times.front(), times.back(), starts);

    Child child = startApplication(executable);
    (void)readLine(child.output, 20s);
    (void)readLine(child.output, 20s);
    // Covers the application process alone; any processes it starts are not included.
    const long atReady = residentKiB(child.pid, "VmRSS:");
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const long idle = residentKiB(child.pid, "VmRSS:");
    // The kernel's high-water mark since the process started, so it includes peaks during
    // start-up. It has to be read before the stop, while the /proc entry exists.
    const long peak = residentKiB(child.pid, "VmHWM:");
    const auto quitBegin = std::chrono::steady_clock::now();
    stop(child);
    const double quitMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quitBegin)
            .count();
    std::printf("resident memory: %.1f MiB on reaching the ready step, %.1f MiB after %.0f s idle"
                " (peak %.1f MiB; target 80 MiB)\n",
                atReady / 1024.0, idle / 1024.0, idleSeconds, peak / 1024.0);
    std::printf("quit (SIGTERM to exit, agent stopped): %.0f ms\n", quitMs);
    // The keyring entry lies outside the temporary directory and would outlive it.
    vault.remove();
    return 0;
}
