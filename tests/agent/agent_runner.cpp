// kesto-agent-runner: the application's background signing without its window, for the web
// page test and the benchmarks; the crash-safety run pairs and forgets with it. Everything comes
// from the environment as in the application (service origin, CA file, CSP library, support
// directory, secret store).
//
//   kesto-agent-runner pair CODE          pairs with the first certificate, prints the device id;
//                                         the PIN is the first line of standard input, never an
//                                         argument that every local user could read
//   kesto-agent-runner run OK_MS FAIL_MS  runs the agent until SIGTERM or SIGINT; for a paused
//                                         connection only until its journal is handed in, then
//                                         exits 3 and prints the reason
//   kesto-agent-runner forget             removes the saved connection and its journal
//   kesto-agent-runner status             prints "none", "pending", "active" or "paused REASON"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "agent/enrollment_service.hpp"
#include "agent/signing_agent.hpp"
#include "core/failure.hpp"
#include "server/api_client.hpp"
#include "storage/app_lock.hpp"
#include "storage/job_journal.hpp"
#include "storage/platform_vault.hpp"
#include "storage/private_directory.hpp"
#include "worker/crypto_worker.hpp"
#include "worker/native_signer.hpp"
#include "worker/process_entry.hpp"

namespace {

using namespace kesto;

int pair(const std::string& code, const std::string& pin) {
    APIClient api;
    NativeSigner signer;
    const auto vault = makeConnectionVault();
    EnrollmentService enrollment(api, *vault);
    const auto certificates = signer.certificates({});
    if (certificates.empty()) {
        std::fprintf(stderr, "no certificate\n");
        return 1;
    }
    const auto pending = enrollment.checkpoint(certificates.front(), pin, "runner", code, false);
    const auto finished = enrollment.finish(pending, {});
    std::printf("%s\n", finished.id.lower().c_str());
    return 0;
}

// The first line of standard input, without its line end; empty when there is none. Read a
// byte at a time, so that no stdio buffer keeps a copy.
std::string readPin() {
    std::string pin;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        pin += c;
    }
    if (!pin.empty() && pin.back() == '\r') {
        pin.pop_back();
    }
    return pin;
}

int forget() {
    const auto vault = makeConnectionVault();
    if (const auto saved = vault->load()) {
        JobJournal(supportDirectory(), *saved).removeAll();
    }
    vault->remove();
    return 0;
}

int status() {
    const auto saved = makeConnectionVault()->load();
    if (!saved) {
        std::printf("none\n");
    } else if (saved->enrollment) {
        std::printf("pending\n");
    } else if (saved->paused) {
        std::printf("paused %s\n", saved->pauseReason.value_or("").c_str());
    } else {
        std::printf("active\n");
    }
    return 0;
}

int run(std::chrono::milliseconds afterSuccess, std::chrono::milliseconds afterFailure) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto root = supportDirectory();
    AppLock lock(root);
    APIClient api;
    NativeSigner signer;
    const auto vault = makeConnectionVault();
    const auto saved = vault->load();
    if (!saved) {
        std::printf("none\n");
        return 2;
    }
    if (saved->enrollment) {
        std::printf("pending\n");
        return 3;
    }
    SigningAgent agent(api, *vault, signer, root, SigningWaits{afterSuccess, afterFailure});
    agent.start(*saved);
    // Tests time their kills from here, not from a start-up whose length varies with the build.
    std::printf("started\n");
    std::fflush(stdout);
    if (!saved->paused) {
        int received = 0;
        sigwait(&signals, &received);
        agent.stop();
        return 0;
    }
    // Paused: nothing more will be signed; wait until the journal holds no job.
    const auto directory = root / saved->id.upper();
    timespec pause{0, 50'000'000};
    while (!std::filesystem::exists(directory) || pendingJobCount(root, *saved) > 0) {
        if (sigtimedwait(&signals, nullptr, &pause) > 0) {
            break;
        }
    }
    agent.stop();
    std::printf("paused %s\n", saved->pauseReason.value_or("").c_str());
    return 3;
}

} // namespace

int main(int argc, char** argv) {
    kesto::disableCoreDumps();
    if (kesto::wantsWorkerMode(argc, argv)) {
        kesto::CryptoWorker::run();
    }
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "pair" && argc == 3) {
            std::string pin = readPin();
            WipeOnExit wipePin(pin);
            if (!pin.empty()) {
                return pair(argv[2], pin);
            }
        }
        if (command == "forget" && argc == 2) {
            return forget();
        }
        if (command == "status" && argc == 2) {
            return status();
        }
        if (command == "run" && argc == 4) {
            return run(std::chrono::milliseconds(std::stoll(argv[2])),
                       std::chrono::milliseconds(std::stoll(argv[3])));
        }
    } catch (const SignerFailure& failure) {
        std::fprintf(stderr, "failed: %s\n", failure.code().c_str());
        return 1;
    } catch (const APIError& error) {
        std::fprintf(stderr, "failed: HTTP %d\n", error.status());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: kesto-agent-runner pair CODE (PIN on standard input) | run OK_MS "
                         "FAIL_MS | forget | status\n");
    return 64;
}
