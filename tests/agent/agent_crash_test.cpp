// Crash safety, measured: `kesto-signer run`, as the shipped program signs in the background,
// is killed (SIGKILL) at random moments and started again; whenever a kill has left the
// connection paused it is started once more to hand in what its journal holds, and the computer
// is paired afresh. Then the development service and the soft CSP's signature log must show
// that no document was signed twice, that no signed document's outcome was lost, and that no
// outcome the service accepted was ever followed by a different one; the signing history holds
// one whole entry per job handed in. KESTO_CRASH_KILLS sets the number of kills
// (scripts/crash-run.sh). On macOS the runner signs instead (below).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/uuid.hpp"
#include "storage/private_directory.hpp"
#include "storage/signing_history.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/isolated_home.hpp"
#include "tests/support/temporary_directory.hpp"

extern char** environ;

namespace kesto::test {
namespace {

using namespace std::chrono_literals;
constexpr int leaseSeconds = 20;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Starts one of the programs with its output (standard output and error) in a file.
class Runner {
public:
    Runner(std::string program, std::filesystem::path output)
        : program_(std::move(program)), output_(std::move(output)) {}

    pid_t spawn(std::vector<std::string> words, const std::string& input = {}) {
        words.insert(words.begin(), program_);
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const auto inputFile = output_.string() + ".in";
        std::ofstream(inputFile, std::ios::trunc) << input;
        posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start " + program_);
        }
        return pid;
    }

    // Runs to the end; returns the exit status and the output.
    std::pair<int, std::string> complete(std::vector<std::string> words,
                                         const std::string& input = {}) {
        const auto pid = spawn(std::move(words), input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output()};
    }

    std::string output() const { return readAll(output_); }

private:
    std::string program_;
    std::filesystem::path output_;
};

// The program that signs in the background, the words that start it, and what it prints once
// the saved connection is loaded and the agent started. On macOS a Keychain item made by one
// program makes the system ask the user before another program reads it, so there the runner
// that pairs also signs (with the application's waits); elsewhere `kesto-signer run` does.
#if defined(__APPLE__)
constexpr const char* signingProgram = KESTO_AGENT_RUNNER_PATH;
const std::vector<std::string> runWords{"run", "5000", "10000"};
constexpr std::string_view startedLine = "started";
#else
constexpr const char* signingProgram = KESTO_SIGNER_PATH;
const std::vector<std::string> runWords{"run"};
constexpr std::string_view startedLine = "Фоновое подписание";
#endif

// Waits until `pid` has printed the started line; false when it ended before.
bool waitStarted(Runner& program, pid_t pid) {
    while (program.output().find(startedLine) == std::string::npos) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void stop(pid_t pid, int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct Figures {
    int kills = 0;
    int pairings = 0;
    int jobs = 0;
    int signedAndVerified = 0;
    int handedInFailed = 0;
    int expiredUnsigned = 0;
    int neverLeased = 0;
    int doubleSignatures = 0;
    int lostOutcomes = 0;
    int changedOutcomes = 0;
    int unfinished = 0;
    int failedWithoutPause = 0;
    int signatures = 0;
    int historyEntries = 0;
    int historyWarnings = 0;
    int historyFaults = 0;
};

// Whether a `complete` handed in something else than the one the service accepted before it.
bool changesAcceptedOutcome(const Json& completes) {
    std::optional<Json> accepted;
    for (const auto& completion : completes) {
        const Json outcome{{"failed", completion.value("failed", Json())},
                           {"signature", completion.value("signatureSha256", Json())}};
        if (accepted && outcome != *accepted) {
            return true;
        }
        if (!accepted && completion.at("status") == 200) {
            accepted = outcome;
        }
    }
    return false;
}

TEST(AgentCrashTest, KillsAtRandomMomentsNeitherRepeatNorLoseASignature) {
    testing::TemporaryDirectory temporary;
    DevServiceProcess service(temporary.path() / "service",
                              {"--lease-seconds", std::to_string(leaseSeconds)});

    // A slow token, so that kills often land inside a signature.
    const auto store = temporary.path() / "store";
    std::filesystem::copy(std::getenv("SOFTCSP_STORE"), store,
                          std::filesystem::copy_options::recursive);
    std::ofstream(store / "gost256.json") << R"({"delayMs": 250})";
    const auto signLog = temporary.path() / "signatures.log";
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);
    ::setenv("SOFTCSP_SIGN_LOG", signLog.c_str(), 1);
    ::setenv("KESTO_SERVICE_ORIGIN", service.origin().c_str(), 1);
    ::setenv("KESTO_CA_FILE", service.caFile().c_str(), 1);
    ::setenv("KESTO_APP_ID", ("kesto.test.crash." + Uuid::random().lower()).c_str(), 1);
    testing::isolateHome(temporary.path() / "home");

    ::setenv("XDG_CONFIG_HOME", (temporary.path() / "config").c_str(), 1);

    // Pairing and forgetting are set-up; the signing is the shipped program's own.
    Runner runner(KESTO_AGENT_RUNNER_PATH, temporary.path() / "runner.out");
    Runner signer(signingProgram, temporary.path() / "signer.out");
    if (const auto [status, output] = runner.complete({"status"}); status != 0) {
        GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services.sh): " << output;
    }
    // Where the program keeps its journals, found as the program finds it.
    const auto support = supportDirectory();

    const char* wanted = std::getenv("KESTO_CRASH_KILLS");
    const int targetKills = wanted ? std::atoi(wanted) : 60;
    // A long run may be given an end (seconds since 1970); it then reports the kills it made.
    const char* until = std::getenv("KESTO_CRASH_UNTIL");
    const auto stopKillingAt =
        until ? std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(until)))
              : std::chrono::system_clock::time_point::max();
    std::mt19937 random(std::random_device{}());
    // After a start the agent's first cycle hands in, polls, signs for 250 ms and hands in; the
    // next begins 5 s later. Kills fall across the first.
    std::uniform_int_distribution<int> killAfterMs(0, 900);

    Figures figures;
    std::map<std::string, std::string> jobDigest;   // job id -> document SHA-256
    std::map<std::string, std::string> jobDevice;   // job id -> device id
    std::map<std::string, std::string> devicePause; // device id -> reason seen
    std::optional<std::string> device;

    const auto pausedReason = [&]() -> std::optional<std::string> {
        auto output = runner.complete({"status"}).second;
        if (!output.starts_with("paused ")) {
            return std::nullopt;
        }
        output.erase(output.find_last_not_of('\n') + 1);
        return output.substr(7);
    };
    const auto journalHoldsJobs = [&] {
        std::error_code error;
        std::filesystem::directory_iterator entry(support / Uuid::parse(*device)->upper(), error);
        for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
            if (entry->path().extension() == ".job") {
                return true;
            }
        }
        return false;
    };
    // One job waits for the device at every start, so that each start has one to sign.
    std::optional<std::string> lastQueued;
    const auto queueOne = [&] {
        if (lastQueued && jobDevice[*lastQueued] == *device &&
            service.job(*lastQueued).at("state") == "queued") {
            return;
        }
        const std::string text = "<document nonce=\"" + newCredential() + "\"/>";
        const Bytes document(text.begin(), text.end());
        const auto id = service.enqueue(*Uuid::parse(*device), document);
        jobDigest[id] = digest(document);
        jobDevice[id] = *device;
        lastQueued = id;
        ++figures.jobs;
    };
    // Runs the program until `done` holds or `patience` has passed, then stops it as the
    // service manager would.
    const auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds patience) {
        const auto pid = signer.spawn(runWords);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        bool ended = false;
        while (!ended && !done() && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(100ms);
        }
        if (!ended) {
            stop(pid, SIGTERM);
        }
    };

    while (figures.kills < targetKills && std::chrono::system_clock::now() < stopKillingAt) {
        if (!device) {
            (void)runner.complete({"forget"});
            const auto [status, output] =
                runner.complete({"pair", service.pairingCode()}, "12345678\n");
            ASSERT_EQ(status, 0) << output;
            device = output.substr(0, 36);
            ++figures.pairings;
        }
        queueOne();
        const auto pid = signer.spawn(runWords);
        // Kills are timed from the agent's start, so a slow start-up (sanitizers, a loaded
        // machine) does not turn every round into a kill before the first poll.
        ASSERT_TRUE(waitStarted(signer, pid)) << signer.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        int status = 0;
        ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << signer.output();
        stop(pid, SIGKILL);
        ++figures.kills;

        if (const auto reason = pausedReason()) {
            // Paused: nothing more is signed on this pairing; hand the journal in, pair anew.
            devicePause[*device] = *reason;
            // Every cycle opens the journal before anything can pause: its folder is where
            // this run looks.
            ASSERT_TRUE(std::filesystem::is_directory(support / Uuid::parse(*device)->upper()));
            runUntil([&] { return !journalHoldsJobs(); }, 40s);
            EXPECT_FALSE(journalHoldsJobs()) << "a paused connection kept its journal";
            device.reset();
        }
    }

    // Let the last device finish what it can, then let every open lease run out.
    if (device) {
        runUntil(
            [&] {
                const auto summary = service.get("/dev/summary");
                for (const auto& job : summary.body.at("jobs")) {
                    if (job.at("deviceId") == *device && job.at("state") != "delivered" &&
                        job.at("state") != "expired") {
                        return false;
                    }
                }
                return !journalHoldsJobs();
            },
            30s);
        if (const auto reason = pausedReason()) {
            devicePause[*device] = *reason;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(leaseSeconds + 1));

    std::map<std::string, int> signatures; // document SHA-256 -> signatures made
    {
        std::ifstream log(signLog);
        for (std::string line; std::getline(log, line);) {
            ++signatures[line.substr(0, 64)];
            ++figures.signatures;
        }
    }
    for (const auto& [digestText, count] : signatures) {
        figures.doubleSignatures += count > 1 ? 1 : 0;
    }
    const auto summary = service.get("/dev/summary");
    for (const auto& job : summary.body.at("jobs")) {
        const std::string id = job.at("id");
        if (!jobDigest.contains(id)) {
            continue;
        }
        const int made = signatures[jobDigest[id]];
        const std::string state = job.at("state");
        if (changesAcceptedOutcome(job.value("completes", Json::array()))) {
            ++figures.changedOutcomes;
            ADD_FAILURE() << "outcome changed after the service accepted it: " << job;
        }
        if (state == "delivered" && job.at("failed") == false) {
            EXPECT_EQ(job.value("verified", false), true) << job;
            ++figures.signedAndVerified;
        } else if (state == "delivered") {
            ++figures.handedInFailed;
            if (devicePause[jobDevice[id]] != "SIGNING_PAUSED") {
                ++figures.failedWithoutPause;
                ADD_FAILURE() << "failed outcome without SIGNING_PAUSED: " << job << " reason "
                              << devicePause[jobDevice[id]];
            }
        } else if (state == "expired" && made == 0) {
            ++figures.expiredUnsigned;
        } else if (state == "expired") {
            ++figures.lostOutcomes;
            ADD_FAILURE() << "signed, never handed in: " << job;
        } else if (state == "queued") {
            ++figures.neverLeased;
        } else {
            ++figures.unfinished;
            ADD_FAILURE() << "unfinished: " << job;
        }
    }

    // The history holds one whole entry per job the computer handed in, whatever the kills cut.
    std::map<std::string, std::vector<HistoryEntry>> entries;
    for (auto& entry : SigningHistory(historyDirectory(support))
                           .read([&](const std::string& text) {
                               ++figures.historyWarnings;
                               EXPECT_NE(text.find("оборванная"), std::string::npos) << text;
                           })
                           .entries) {
        if (entry.jobId) {
            ++figures.historyEntries;
            entries[entry.jobId->lower()].push_back(std::move(entry));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(historyDirectory(support) / "history.corrupt.jsonl"));
    for (const auto& job : summary.body.at("jobs")) {
        const std::string id = job.at("id");
        if (!jobDigest.contains(id)) {
            continue;
        }
        const auto& found = entries[id];
        const bool delivered = job.at("state") == "delivered";
        std::string fault;
        if (found.size() > 1) {
            fault = "doubled";
        } else if (delivered && found.empty()) {
            fault = "missing";
        } else if (delivered && !found.front().deliveredAt) {
            fault = "no delivery time";
        } else if (delivered && job.at("failed") == false &&
                   (found.front().outcome != HistoryOutcome::signed_ ||
                    found.front().sha256 != jobDigest[id])) {
            fault = "not the signed document";
        } else if (delivered && job.at("failed") == true &&
                   found.front().outcome != HistoryOutcome::failed &&
                   found.front().outcome != HistoryOutcome::interrupted) {
            fault = "not failed";
        } else if (!delivered && !found.empty() && found.front().deliveredAt) {
            fault = "delivered, says the history";
        }
        if (!fault.empty()) {
            ++figures.historyFaults;
            ADD_FAILURE() << "history " << fault << " for " << job;
        }
    }

    // scripts/crash-run.sh prints this line.
    std::printf("crash-safety: kills=%d jobs=%d signatures=%d double-signatures=%d "
                "lost-outcomes=%d changed-outcomes=%d (pairings=%d signed+verified=%d "
                "handed-in-failed=%d expired-unsigned=%d never-leased=%d unfinished=%d "
                "history-entries=%d history-warnings=%d history-faults=%d)\n",
                figures.kills, figures.jobs, figures.signatures, figures.doubleSignatures,
                figures.lostOutcomes, figures.changedOutcomes, figures.pairings,
                figures.signedAndVerified, figures.handedInFailed, figures.expiredUnsigned,
                figures.neverLeased, figures.unfinished, figures.historyEntries,
                figures.historyWarnings, figures.historyFaults);
    std::fflush(stdout);
    EXPECT_EQ(figures.doubleSignatures, 0);
    EXPECT_EQ(figures.lostOutcomes, 0);
    EXPECT_EQ(figures.changedOutcomes, 0);
    EXPECT_EQ(figures.unfinished, 0);
    EXPECT_EQ(figures.historyFaults, 0);
    EXPECT_GT(figures.signedAndVerified, 0);
}

} // namespace
} // namespace kesto::test
