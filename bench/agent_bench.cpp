// The signing agent against the development service (a child process, so its CPU time is not
// counted here), with the real worker and the soft CSP:
//   1. CPU time (not wall) of idle polling per hour at the product's 5 s wait, in this process
//      and counting the Secret Service and D-Bus daemons it wakes, and how often they wake;
//   2. time from a job being queued to its outcome being accepted, minus the signing itself,
//      at the product's waits;
//   3. how long stop() takes while a cycle waits on the network or on the worker.
// Run under scripts/with-test-services.sh to include the Secret Service reads of every cycle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gio/gio.h>

#include "agent/enrollment_service.hpp"
#include "agent/signing_agent.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "storage/bus_daemon_linux.hpp"
#include "storage/connection_vault_linux.hpp"
#include "storage/job_journal.hpp"
#include "tests/agent/counting_signer.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/temporary_directory.hpp"
#include "worker/native_signer.hpp"

using namespace kesto;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the scheduler counted for every thread of a process so far: CPU time (user and system,
// exact, from schedstat) and wakeups (voluntary switches: each time a thread slept and had to
// be woken again), of all threads and of the main one, which handles every request a daemon
// gets (its other threads hand the request over and back).
struct Scheduled {
    double cpuSeconds = 0;
    long long wakeups = 0;
    long long mainWakeups = 0;
};

Scheduled scheduled(pid_t pid) {
    Scheduled total;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        unsigned long long runNs = 0;
        std::ifstream(task.path() / "schedstat") >> runNs;
        total.cpuSeconds += static_cast<double>(runNs) / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                const auto count = std::stoll(line.substr(line.find(':') + 1));
                total.wakeups += count;
                if (task.path().filename() == std::to_string(pid)) {
                    total.mainWakeups += count;
                }
            }
        }
    }
    return total;
}

// Counts the poll requests the agent sends.
class CountingService : public KestoService {
public:
    explicit CountingService(KestoService& service) : service_(service) {}
    Json call(std::string_view endpoint, const Json& body, const std::optional<std::string>& bearer,
              std::stop_token stop) override {
        return service_.call(endpoint, body, bearer, stop);
    }
    Json agent(const Connection& connection, const Json& body, std::stop_token stop) override {
        if (body.value("action", "") == "poll") {
            ++polls;
        }
        return service_.agent(connection, body, stop);
    }
    DeviceStatus status(const Connection& connection, std::stop_token stop) override {
        return service_.status(connection, stop);
    }
    std::atomic<int> polls{0};

private:
    KestoService& service_;
};

template <class Condition> void waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("timed out");
        }
        std::this_thread::sleep_for(5ms);
    }
}

double millisecondsBetween(const std::string& from, const std::string& to) {
    return std::chrono::duration<double, std::milli>(*parseInternetDate(to) -
                                                     *parseInternetDate(from))
        .count();
}

} // namespace

// Arguments: idle seconds (120), latency jobs (8), idle wait in ms (5000, the product's).
int main(int argc, char** argv) {
    const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    const int latencyJobs = argc > 2 ? std::atoi(argv[2]) : 8;
    const auto idleWait = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 5000);
    if (!std::getenv("SOFTCSP_STORE")) {
        ::setenv("SOFTCSP_STORE", KESTO_SOFTCSP_FIXTURES "/single-256", 1);
    }
    if (!std::getenv("KESTO_CSP_LIBRARY")) {
        ::setenv("KESTO_CSP_LIBRARY", KESTO_CSP_LIBRARY_PATH, 1);
    }

    testing::TemporaryDirectory temporary;
    test::DevServiceProcess service(temporary.path() / "service");
    APIClient client(service.configuration());
    CountingService api(client);
    NativeSigner native(KESTO_SIGNER_PATH);
    test::CountingSigner signer(native);

    SecretServiceVault secretService("kesto.bench.agent." + Uuid::random().lower());
    testing::MemoryVault memory;
    ConnectionVault* vault = &secretService;
    try {
        (void)secretService.load();
    } catch (const SignerFailure&) {
        vault = &memory;
    }
    std::printf("vault: %s\n",
                vault == &memory ? "in memory (no Secret Service)" : "Secret Service");

    EnrollmentService enrollment(api, *vault);
    auto connection =
        enrollment.finish(enrollment.checkpoint(native.certificates({}).at(0), "12345678", "bench",
                                                service.pairingCode(), false),
                          {});
    const auto root = temporary.path() / "root";

    // What one idle cycle is made of, each part alone: back to back, and after a pause as in
    // the agent, whose caches and sleeping threads the pause lets go cold.
    {
        const auto measure = [](const char* what, auto operation) {
            const double before = cpuSeconds();
            for (int i = 0; i < 100; ++i) {
                operation();
            }
            const double warm = (cpuSeconds() - before) * 1e3 / 100;
            double cold = 0;
            for (int i = 0; i < 8; ++i) {
                std::this_thread::sleep_for(1500ms);
                const double started = cpuSeconds();
                operation();
                cold += cpuSeconds() - started;
            }
            std::printf("part: %-24s %.3f ms CPU back to back, %.3f ms after a pause\n", what, warm,
                        cold * 1e3 / 8);
        };
        // The floor under every vault read: one D-Bus round trip that does nothing.
        if (vault == &secretService) {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            measure("D-Bus round trip (Ping)", [&] {
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                    -1, nullptr, nullptr);
                if (reply != nullptr) {
                    g_variant_unref(reply);
                }
            });
            g_object_unref(bus);
        }
        measure("vault load", [&] { (void)vault->load(); });
        measure("journal open and list", [&] { (void)JobJournal(root, connection).jobs(); });
        {
            const JobJournal kept(root, connection);
            measure("journal check and list", [&] {
                if (!kept.stillOpenFor(root, connection)) {
                    throw std::runtime_error("the kept journal changed");
                }
                (void)kept.jobs();
            });
        }
        measure("poll (HTTPS, idle)", [&] {
            (void)client.agent(connection, Json{{"action", "poll"}}, {});
        });
    }

    // 1. Idle polling, measured over whole cycles as they come: CPU time (not wall time, which
    //    other work on the machine would inflate) and wakeups, in this process and in the
    //    daemons it talks to; the daemons first alone for as long, to tell their own.
    {
        std::vector<std::pair<const char*, pid_t>> daemons;
        if (vault == &secretService) {
            for (const char* name : {"org.freedesktop.secrets", "org.freedesktop.DBus"}) {
                if (const auto pid = busNameOwner(name)) {
                    daemons.emplace_back(name, *pid);
                }
            }
        }
        const auto snapshot = [&] {
            std::vector<Scheduled> all{scheduled(::getpid())};
            for (const auto& daemon : daemons) {
                all.push_back(scheduled(daemon.second));
            }
            return all;
        };
        const auto over = [&](double seconds) {
            const auto before = snapshot();
            const auto started = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            auto after = snapshot();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            for (std::size_t i = 0; i < after.size(); ++i) {
                after[i].cpuSeconds -= before[i].cpuSeconds;
                after[i].wakeups -= before[i].wakeups;
                after[i].mainWakeups -= before[i].mainWakeups;
            }
            return std::pair(after, wall);
        };
        const auto [quiet, quietWall] = over(std::min(idleSeconds, 60.0));

        SigningAgent agent(api, *vault, signer, root, SigningWaits{idleWait, 2 * idleWait});
        // From the end of the first cycle: what an hour of polling costs, not the start.
        agent.start(connection);
        const int pollsAtStart = api.polls.load();
        waitFor([&] { return api.polls.load() > pollsAtStart; });
        std::this_thread::sleep_for(100ms);
        const int pollsBefore = api.polls.load();
        const double cpuBefore = cpuSeconds();
        const auto [busy, wall] = over(idleSeconds);
        const double cpu = cpuSeconds() - cpuBefore;
        agent.stop();
        const int cycles = api.polls.load() - pollsBefore;
        const double perHour = 3600.0 / wall;
        const double perMinute = 60.0 / wall;
        double daemonsCpu = 0;
        for (std::size_t i = 1; i < busy.size(); ++i) {
            daemonsCpu += busy[i].cpuSeconds;
        }
        std::printf("idle: %d cycles in %.1f s (wait %lld ms), CPU time (not wall): %.3f ms per "
                    "cycle in the agent, %.3f ms in the daemons (%zu found)\n",
                    cycles, wall, static_cast<long long>(idleWait.count()), cpu / cycles * 1e3,
                    daemonsCpu / cycles * 1e3, daemons.size());
        std::printf("idle: agent %.3f s CPU per hour (target <= 0.5 s)\n", cpu * perHour);
        std::printf("idle: agent with the Secret Service and D-Bus daemons %.3f s CPU per hour "
                    "(target <= 1.0 s)\n",
                    (cpu + daemonsCpu) * perHour);
        std::printf("idle: agent process woken %.1f times a minute (no target)\n",
                    static_cast<double>(busy[0].wakeups) * perMinute);
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            const bool keyring = i == 0;
            const auto& mine = busy[i + 1];
            const auto& own = quiet[i + 1];
            std::printf("idle: %s woken %.1f times a minute%s (all its threads: %.1f); alone, "
                        "without the agent: %.1f (%.2f s CPU per hour)\n",
                        keyring ? "keyring daemon" : "D-Bus daemon",
                        static_cast<double>(mine.mainWakeups) * perMinute,
                        keyring ? " (target <= 2)" : " (no target)",
                        static_cast<double>(mine.wakeups) * perMinute,
                        static_cast<double>(own.mainWakeups) * 60.0 / quietWall,
                        own.cpuSeconds * 3600.0 / quietWall);
        }
    }

    // 2. Queue-to-accepted latency at the product's waits.
    if (latencyJobs > 0) {
        SigningAgent agent(api, *vault, signer, root);
        agent.start(connection);
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> offset(0, 5000);
        std::vector<double> endToEnd, afterLease, signing;
        for (int i = 0; i < latencyJobs; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(offset(random)));
            const std::string text = "<document nonce=\"" + newCredential() + "\"/>";
            const auto busyBefore = signer.busy();
            const auto id = service.enqueue(connection.id, Bytes(text.begin(), text.end()));
            Json job;
            waitFor([&] {
                job = service.job(id);
                return job.at("state") == "delivered";
            });
            const double signMs =
                std::chrono::duration<double, std::milli>(signer.busy() - busyBefore).count();
            const double total = millisecondsBetween(job.at("createdAt"), job.at("completedAt"));
            // The lease began lease-seconds (300) before it ends.
            const auto leased = *parseInternetDate(job.at("leaseEndsAt").get<std::string>()) -
                                std::chrono::seconds(300);
            const double fromLease =
                std::chrono::duration<double, std::milli>(
                    *parseInternetDate(job.at("completedAt").get<std::string>()) - leased)
                    .count();
            endToEnd.push_back(total - signMs);
            afterLease.push_back(fromLease - signMs);
            signing.push_back(signMs);
        }
        agent.stop();
        const auto mean = [](const std::vector<double>& values) {
            return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
        };
        const auto maximum = [](const std::vector<double>& values) {
            return *std::max_element(values.begin(), values.end());
        };
        std::printf("latency: %d jobs queued at random moments, product waits (5 s / 10 s)\n",
                    latencyJobs);
        std::printf("latency: queued -> accepted minus signing: mean %.0f ms, max %.0f ms\n",
                    mean(endToEnd), maximum(endToEnd));
        std::printf("latency: leased -> accepted minus signing (the agent's own work): mean "
                    "%.1f ms, max %.1f ms; signing itself: mean %.0f ms\n",
                    mean(afterLease), maximum(afterLease), mean(signing));
    }

    // 3. stop() while a cycle waits on the network, then on the worker.
    {
        SigningAgent agent(api, *vault, signer, root);
        (void)service.post("/dev/faults", Json{{"action", "poll"}, {"delayMs", 20000}});
        agent.start(connection);
        std::this_thread::sleep_for(500ms);
        auto started = std::chrono::steady_clock::now();
        agent.stop();
        std::printf(
            "stop: during a 20 s network wait: %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        (void)service.remove("/dev/faults");

        // A slow token: the store's key settings make every signature take 20 s.
        const auto store = temporary.path() / "slow-store";
        std::filesystem::copy(std::getenv("SOFTCSP_STORE"), store,
                              std::filesystem::copy_options::recursive);
        std::ofstream(store / "gost256.json") << R"({"delayMs": 20000})";
        ::setenv("SOFTCSP_STORE", store.c_str(), 1);
        const auto attempts = signer.attempts();
        const std::string text = "<document nonce=\"" + newCredential() + "\"/>";
        (void)service.enqueue(connection.id, Bytes(text.begin(), text.end()));
        agent.start(connection);
        waitFor([&] { return signer.attempts() > attempts; });
        std::this_thread::sleep_for(500ms);
        started = std::chrono::steady_clock::now();
        agent.stop();
        std::printf(
            "stop: during a 20 s signature in the worker: %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
    }
    try {
        vault->remove();
    } catch (const SignerFailure&) {
    }
    return 0;
}
