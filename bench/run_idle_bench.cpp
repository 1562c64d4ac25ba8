// `kesto-signer run`, the executable as built, paired with the development service and idle:
// CPU time per hour of the whole process (every thread, by name) and of the Secret Service and
// D-Bus daemons, and how often the keyring daemon is woken. Measured as an ordinary user (made
// with useradd when missing) and as root, side by side, each in a bus session and keyring of
// its own (scripts/with-test-services.sh), both at once, so that the machine's other work
// weighs on both alike.
//
//   run_idle_bench [SECONDS]    as root: both users; otherwise: the current user alone
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/enrollment_service.hpp"
#include "core/settings.hpp"
#include "server/api_client.hpp"
#include "server/client_configuration.hpp"
#include "storage/secret_service_vault_linux.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/storage/bus_name_owner.hpp"
#include "tests/support/temporary_directory.hpp"
#include "worker/native_signer.hpp"

// Plays two roles in one executable. The outer role prepares a development service, a CA copy and
// a certificate store, exports their locations in the environment, and forks one child per
// measured user; the child gives up root where asked and runs this program again, through the
// services script, with `--session`. That inner role pairs, spawns `kesto-signer run` and reads
// per-thread counters from /proc before and after the idle span. Their differences are scaled to
// an hour or a minute. Children inherit the environment, so it must be complete before the first
// fork.
extern char** environ;

using namespace kesto;
using namespace std::chrono_literals;

namespace {

constexpr const char* benchUser = "kesto-bench";

// CPU time (schedstat, exact) and voluntary switches (each a wakeup) of one thread.
struct Thread {
    std::string name;
    double cpuSeconds = 0;
    long long wakeups = 0;
};

// The key is the thread id, which for a main thread equals the process id; the report finds main
// threads that way. With the error code passed, a process whose task directory cannot be opened
// gives an empty map instead of an exception.
std::map<std::string, Thread> threadsOf(pid_t pid) {
    std::map<std::string, Thread> threads;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        Thread thread;
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        // The first number in schedstat is the time on the CPU in nanoseconds: 250000000 becomes
        // 0.25 s. If the file cannot be opened the value stays 0.
        unsigned long long runNs = 0;
        std::ifstream(task.path() / "schedstat") >> runNs;
        thread.cpuSeconds = static_cast<double>(runNs) / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                // The text after the colon starts with a tab, which stoll skips.
                thread.wakeups = std::stoll(line.substr(line.find(':') + 1));
            }
        }
        threads[task.path().filename().string()] = thread;
    }
    return threads;
}

// What each thread, alive at both ends, did in between; threads started meanwhile count whole.
std::map<std::string, Thread> spent(const std::map<std::string, Thread>& before,
                                    const std::map<std::string, Thread>& after) {
    std::map<std::string, Thread> used;
    // Only the later sample is walked, so a thread that ended in between drops out together with
    // what it used. For a thread in both, 2.50 s after 2.25 s leaves 0.25 s.
    for (const auto& [id, thread] : after) {
        auto delta = thread;
        if (const auto earlier = before.find(id); earlier != before.end()) {
            delta.cpuSeconds -= earlier->second.cpuSeconds;
            delta.wakeups -= earlier->second.wakeups;
        }
        used[id] = delta;
    }
    return used;
}

double total(const std::map<std::string, Thread>& threads) {
    double sum = 0;
    for (const auto& [id, thread] : threads) {
        sum += thread.cpuSeconds;
    }
    return sum;
}

// Inside the session: pairs the connection the product reads, runs `kesto-signer run`, measures.
int session(const std::string& code, double seconds) {
    APIClient api(ClientConfiguration::fromSettings());
    NativeSigner native(KESTO_SIGNER_PATH);
    SecretServiceVault vault(settings::applicationIdentifier());
    EnrollmentService enrollment(api, vault);
    (void)enrollment.finish(
        enrollment.checkpoint(native.certificates({}).at(0), "12345678", "bench", code, false), {});

    const auto log = std::filesystem::path(std::getenv("HOME")) / "run.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: stdout goes to the log first, then stderr is
    // made a copy of it. The other way round, stderr would stay on the stream that carries this
    // session's report.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn wants an array of pointers to non-const char, ended by a null pointer, hence the
    // writable arrays in place of literals.
    char program[] = "kesto-signer";
    char command[] = "run";
    char* arguments[] = {program, command, nullptr};
    pid_t run = 0;
    if (posix_spawn(&run, KESTO_SIGNER_PATH, &actions, nullptr, arguments, environ) != 0) {
        std::fprintf(stderr, "kesto-signer run did not start\n");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    // Past its start and first cycles: what an hour of idling costs.
    std::this_thread::sleep_for(20s);
    const auto keyring = testing::busNameOwner("org.freedesktop.secrets");
    const auto bus = testing::busNameOwner("org.freedesktop.DBus");
    if (!keyring || !bus) {
        std::fprintf(stderr, "no keyring or bus daemon found\n");
        return 1;
    }
    // The second sample below reads the three processes in the same order, so the spans they cover
    // are nearly equal in length.
    const auto runBefore = threadsOf(run);
    const auto keyringBefore = threadsOf(*keyring);
    const auto busBefore = threadsOf(*bus);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto runUsed = spent(runBefore, threadsOf(run));
    const auto keyringUsed = spent(keyringBefore, threadsOf(*keyring));
    const auto busUsed = spent(busBefore, threadsOf(*bus));
    // Rates are based on the time that really passed, since the sleep may overrun and reading
    // /proc takes time too.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int status = 0;
    // With WNOHANG, 0 means that the child has not ended yet. This has to be asked before SIGTERM,
    // or an early end could not be told from the one requested here.
    const bool alive = ::waitpid(run, &status, WNOHANG) == 0;
    ::kill(run, SIGTERM);
    ::waitpid(run, &status, 0);
    // Done ahead of the early return below, so it happens in both outcomes.
    vault.remove();
    if (!alive) {
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        std::fprintf(stderr, "kesto-signer run ended early:\n%s\n", text.str().c_str());
        return 1;
    }

    // With a 240 s span the factors are 15 and 0.25: 0.02 s of CPU time reads as 0.3 s per hour,
    // and 8 wakeups as 2.0 a minute.
    const double perHour = 3600.0 / wall;
    const double perMinute = 60.0 / wall;
    const auto* user = ::getpwuid(::geteuid());
    std::printf("as %s (uid %u), %.0f s idle\n", user != nullptr ? user->pw_name : "?", ::geteuid(),
                wall);
    std::printf("  run                        %7.3f s CPU per hour (target <= 0.5)\n",
                total(runUsed) * perHour);
    std::printf("  run + keyring + D-Bus      %7.3f s CPU per hour (target <= 1.0)\n",
                (total(runUsed) + total(keyringUsed) + total(busUsed)) * perHour);
    std::printf("  keyring daemon             %7.3f s CPU per hour\n",
                total(keyringUsed) * perHour);
    std::printf("  D-Bus daemon               %7.3f s CPU per hour\n", total(busUsed) * perHour);
    // Counts the wakeups of the daemon's main thread alone, found by process id; its other threads
    // add to the CPU figures but not to this one.
    const auto main = keyringUsed.find(std::to_string(*keyring));
    std::printf("  keyring daemon woken       %7.1f times a minute (target <= 2)\n",
                main != keyringUsed.end() ? static_cast<double>(main->second.wakeups) * perMinute
                                          : 0.0);
    // Where the time of `run` goes, by thread name.
    std::map<std::string, Thread> byName;
    for (const auto& [id, thread] : runUsed) {
        // Threads with the same name are summed into one line. The main thread gets a label of its
        // own because its kernel name is normally just that of the program.
        auto& entry = byName[id == std::to_string(run) ? "main (event loop)" : thread.name];
        entry.cpuSeconds += thread.cpuSeconds;
        entry.wakeups += thread.wakeups;
    }
    for (const auto& [name, thread] : byName) {
        std::printf("  run thread %-16s %7.3f s CPU per hour, woken %.1f times a minute\n",
                    name.c_str(), thread.cpuSeconds * perHour,
                    static_cast<double>(thread.wakeups) * perMinute);
    }
    return 0;
}

// Starts the session as `user` (nullptr: as this process's own), its output into `output`.
pid_t startSession(const passwd* user, const std::string& code, double seconds,
                   const std::filesystem::path& output) {
    // The parent gets the child's id and goes on at once. The child never returns from this
    // function: it ends in execl or _exit, and _exit skips the destructors and stdio buffers
    // copied from the parent, which would otherwise delete the shared directory or print text
    // twice.
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // Opened before root is given up, because the ordinary user may pass through the temporary
    // directory but not create files in it. The open descriptor stays usable after the change of
    // user and across exec.
    const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ::dup2(file, 1) < 0) {
        ::_exit(126);
    }
    // Groups go before the user id: once the uid is no longer root's, the process may not change
    // its groups any more. Setting the real, effective and saved ids together leaves no way back
    // to root.
    if (user != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) ||
         ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0)) {
        ::_exit(126);
    }
    ::unsetenv("KESTO_TEST_SERVICES");
    // Resolved here because inside the script /proc/self/exe would name bash. readlink adds no
    // terminator; the zeroed array and the byte held back supply it.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ::_exit(126);
    }
    // Passed on as text, 240 as "240.000000", and read back with atof in the inner role.
    const auto duration = std::to_string(seconds);
    ::execl("/bin/bash", "bash", KESTO_TEST_SERVICES_SCRIPT, self, "--session", code.c_str(),
            duration.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

} // namespace

int main(int argc, char** argv) {
    // The inner role, as started by startSession through the script: program, `--session`, pairing
    // code, seconds. It must be recognised before any setup, or each session would start sessions
    // of its own.
    if (argc == 4 && std::string(argv[1]) == "--session") {
        return session(argv[2], std::atof(argv[3]));
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 240.0;
    const bool root = ::geteuid() == 0;
    // The shell runs useradd only if `id` does not find the user, so repeated runs reuse the
    // account.
    if (root && std::system(("id -u " + std::string(benchUser) +
                             " >/dev/null 2>&1 || useradd "
                             "--create-home --shell /bin/bash " +
                             benchUser)
                                .c_str()) != 0) {
        std::fprintf(stderr, "could not make the user %s\n", benchUser);
        return 1;
    }
    // getpwnam returns static storage that a later lookup may overwrite, so the struct is copied.
    // The copy's strings still point into that storage; only its numeric ids are used afterwards.
    const passwd* found = root ? ::getpwnam(benchUser) : nullptr;
    const std::optional<passwd> user =
        found != nullptr ? std::optional<passwd>(*found) : std::nullopt;

    // Everything the sessions read, readable by the ordinary user.
    testing::TemporaryDirectory temporary;
    // Others get execute permission without read: they can open a path they know but cannot list
    // the directory.
    std::filesystem::permissions(temporary.path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
    test::DevServiceProcess service(temporary.path() / "service");
    const auto ca = temporary.path() / "ca.pem";
    // A copy, so that read permission for others is added here and not to the service's own file.
    std::filesystem::copy_file(service.caFile(), ca);
    // The fixtures are made only when absent; a later run takes the existing ones.
    if (!std::filesystem::exists(KESTO_SOFTCSP_FIXTURES "/single-256") &&
        std::system("bash " KESTO_SOFTCSP_SCRIPT " " KESTO_SOFTCSP_FIXTURES) != 0) {
        std::fprintf(stderr, "no soft CSP store\n");
        return 1;
    }
    const auto store = temporary.path() / "store";
    // The sessions work on this copy, so the chown below leaves the shared fixtures as they are.
    // Root can still use the store after it has changed owner.
    std::filesystem::copy(KESTO_SOFTCSP_FIXTURES "/single-256", store,
                          std::filesystem::copy_options::recursive);
    if (user) {
        std::filesystem::permissions(ca, std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
        const auto owner = "chown -R " + std::to_string(user->pw_uid) + " " + store.string();
        if (std::system(owner.c_str()) != 0) {
            return 1;
        }
    }
    ::setenv("KESTO_SERVICE_ORIGIN", service.origin().c_str(), 1);
    ::setenv("KESTO_CA_FILE", ca.c_str(), 1);
    ::setenv("KESTO_CSP_LIBRARY", KESTO_CSP_LIBRARY_PATH, 1);
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);

    std::vector<std::pair<pid_t, std::filesystem::path>> sessions;
    // Asks the service for a pairing code per session and returns without waiting, which lets the
    // sessions overlap. The file is remembered with the process id for the report.
    const auto start = [&](const passwd* as, const char* name) {
        const auto output = temporary.path() / (std::string(name) + ".txt");
        sessions.emplace_back(startSession(as, service.pairingCode(), seconds, output), output);
    };
    if (user) {
        start(&*user, "user");
    }
    start(nullptr, root ? "root" : "self");
    int failed = 0;
    // Waits in start order and prints each file whole, so the reports do not interleave even
    // though the sessions ran together.
    for (const auto& [pid, output] : sessions) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::stringstream text;
        text << std::ifstream(output).rdbuf();
        std::fputs(text.str().c_str(), stdout);
        // The exit code has a meaning only after a normal exit, so an end by signal is tested
        // first; either counts as a failure and makes the whole run return 1.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("  (the session failed)\n");
            ++failed;
        }
    }
    if (!root) {
        std::printf("not root: measured as the current user only\n");
    }
    return failed == 0 ? 0 : 1;
}
