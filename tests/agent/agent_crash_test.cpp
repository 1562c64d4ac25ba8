// Crash safety, measured: the process running the agent is killed (SIGKILL) at random moments
// and started again, pairing afresh whenever a kill has left the connection paused. Then the
// development service and the soft CSP's signature log must show that no document was signed
// twice and that no signed document's outcome was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/uuid.hpp"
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

class Runner {
public:
    explicit Runner(std::filesystem::path output) : output_(std::move(output)) {}

    pid_t spawn(std::vector<std::string> words, const std::string& input = {}) {
        words.insert(words.begin(), KESTO_AGENT_RUNNER_PATH);
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const auto inputFile = output_.string() + ".in";
        std::ofstream(inputFile, std::ios::trunc) << input;
        posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start kesto-agent-runner");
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
    std::filesystem::path output_;
};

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
    int unfinished = 0;
    int failedWithoutPause = 0;
};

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

    Runner runner(temporary.path() / "runner.out");
    if (const auto [status, output] = runner.complete({"status"}); status != 0) {
        GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services.sh): " << output;
    }

    const char* wanted = std::getenv("KESTO_CRASH_KILLS");
    const int targetKills = wanted ? std::atoi(wanted) : 60;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(0, 1200);
    std::uniform_int_distribution<int> jobsPerRound(1, 2);

    Figures figures;
    std::map<std::string, std::string> jobDigest;   // job id -> document SHA-256
    std::map<std::string, std::string> jobDevice;   // job id -> device id
    std::map<std::string, std::string> devicePause; // device id -> reason seen
    std::optional<std::string> device;

    const auto notePause = [&](const std::string& output) {
        if (const auto at = output.find("paused "); device && at != std::string::npos) {
            auto reason = output.substr(at + 7);
            reason.erase(reason.find_last_not_of('\n') + 1);
            devicePause[*device] = reason;
        }
    };
    const auto queue = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string text = "<document nonce=\"" + newCredential() + "\"/>";
            const Bytes document(text.begin(), text.end());
            const auto id = service.enqueue(*Uuid::parse(*device), document);
            jobDigest[id] = digest(document);
            jobDevice[id] = *device;
            ++figures.jobs;
        }
    };

    while (figures.kills < targetKills) {
        if (!device) {
            (void)runner.complete({"forget"});
            const auto [status, output] =
                runner.complete({"pair", service.pairingCode()}, "12345678\n");
            ASSERT_EQ(status, 0) << output;
            device = output.substr(0, 36);
            ++figures.pairings;
        }
        queue(jobsPerRound(random));
        const auto pid = runner.spawn({"run", "100", "200"});
        // Kills are timed from the agent's start, so a slow start-up (sanitizers, a loaded
        // machine) does not turn every round into a kill before the first poll.
        int status = 0;
        bool exited = false;
        while (!exited && runner.output().find("started") == std::string::npos) {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(5ms);
        }
        if (!exited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (exited) {
            // It refused to start: the connection is paused.
            notePause(runner.output());
            device.reset();
            continue;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++figures.kills;
    }

    // Let the last device finish what it can, then let every open lease run out.
    if (device) {
        const auto pid = runner.spawn({"run", "100", "200"});
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                break;
            }
            const auto summary = service.get("/dev/summary").body;
            bool busy = false;
            for (const auto& job : summary.at("jobs")) {
                busy = busy || (job.at("deviceId") == *device && job.at("state") != "delivered" &&
                                job.at("state") != "expired");
            }
            if (!busy) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        notePause(runner.complete({"status"}).second);
    }
    std::this_thread::sleep_for(std::chrono::seconds(leaseSeconds + 1));

    std::map<std::string, int> signatures; // document SHA-256 -> signatures made
    {
        std::ifstream log(signLog);
        for (std::string line; std::getline(log, line);) {
            ++signatures[line.substr(0, 64)];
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

    std::printf("crash-safety: kills=%d pairings=%d jobs=%d signed+verified=%d "
                "handed-in-failed=%d expired-unsigned=%d never-leased=%d "
                "double-signatures=%d lost-outcomes=%d unfinished=%d\n",
                figures.kills, figures.pairings, figures.jobs, figures.signedAndVerified,
                figures.handedInFailed, figures.expiredUnsigned, figures.neverLeased,
                figures.doubleSignatures, figures.lostOutcomes, figures.unfinished);
    EXPECT_EQ(figures.doubleSignatures, 0);
    EXPECT_EQ(figures.lostOutcomes, 0);
    EXPECT_EQ(figures.unfinished, 0);
    EXPECT_GT(figures.signedAndVerified, 0);
}

} // namespace
} // namespace kesto::test
