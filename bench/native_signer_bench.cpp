// NativeSigner.sign (worker start, soft CSP signature, both profile checks, CSP verification)
// against the same signature made and verified with the openssl command line, and the worker's
// peak memory for the largest document.
//   native_signer_bench [--benchmark_...]   (the soft CSP fixtures are made on first use)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/records.hpp"
#include "worker/native_signer.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kesto;

namespace {

const fs::path fixtures = KESTO_SOFTCSP_FIXTURES;
const fs::path work =
    fs::temp_directory_path() / ("native-signer-bench-" + std::to_string(::getpid()));
const std::string pin = "12345678";

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << '\n';
        std::exit(1);
    }
}

Bytes document(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    }
    return bytes;
}

CertificateInfo certificate() {
    const auto der = readFile(fixtures / "single-256" / "gost256.cer");
    const auto hash = sha1(der.data(), der.size());
    return CertificateInfo{.thumbprint = toHex(hash.data(), hash.size(), true),
                           .subject = "bench",
                           .certificate = base64Encode(der)};
}

void nativeSigner(benchmark::State& state) {
    const auto bytes = document(static_cast<std::size_t>(state.range(0)));
    const auto info = certificate();
    NativeSigner signer(KESTO_SIGNER_PATH);
    for (auto _ : state) {
        benchmark::DoNotOptimize(signer.sign(bytes, info, pin, {}));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void opensslPair(benchmark::State& state) {
    const auto input = work / ("document-" + std::to_string(state.range(0)));
    writeFile(input, document(static_cast<std::size_t>(state.range(0))));
    const auto signature = work / "signature.der";
    const auto pem = work / "gost256.pem";
    run("openssl x509 -inform DER -in '" + (fixtures / "single-256" / "gost256.cer").string() +
        "' -out '" + pem.string() + "'");
    const std::string sign =
        "openssl cms -sign -engine gost -binary -nosmimecap -outform DER -in '" + input.string() +
        "' -signer '" + pem.string() + "' -inkey '" +
        (fixtures / "single-256" / "gost256.key").string() + "' -out '" + signature.string() +
        "' 2>/dev/null";
    const std::string verify = "openssl cms -verify -engine gost -binary -inform DER -in '" +
                               signature.string() + "' -content '" + input.string() +
                               "' -CAfile '" + (fixtures / "ca" / "ca.pem").string() +
                               "' -purpose any -out /dev/null 2>/dev/null";
    for (auto _ : state) {
        run(sign);
        run(verify);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Starts `program` with stdin and stdout on the given files; returns its wait4 peak memory in
// KiB, or -1 when it fails.
long spawnAndMeasure(std::vector<std::string> arguments, const fs::path& input,
                     const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// A process's peak memory counts what it held before exec, so a large benchmark process would
// inflate the worker's figure: a small copy of this program started with --worker-peak starts
// the worker and reports its peak.
void workerPeakMemory(benchmark::State& state) {
    const auto request = work / "request.json";
    {
        const auto bytes = document(static_cast<std::size_t>(state.range(0)));
        const auto info = certificate();
        const auto text = Json{
            {"action", "sign"},
            {"xml", base64Encode(bytes)},
            {"sha256", digest(bytes)},
            {"thumbprint", info.thumbprint},
            {"certificate", info.certificate},
            {"pin", pin}}.dump();
        writeFile(request, Bytes(text.begin(), text.end()));
    }
    const auto report = work / "peak.txt";
    long peak = 0;
    for (auto _ : state) {
        if (spawnAndMeasure({"/proc/self/exe", "--worker-peak", request.string(),
                             (work / "reply.json").string()},
                            "/dev/null", report) < 0) {
            state.SkipWithError("the worker failed");
            return;
        }
        std::ifstream in(report);
        long kib = 0;
        in >> kib;
        peak = std::max(peak, kib);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

// Keeps each benchmark's mean time and counters, for the lines that compare them.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                auto& total = totals_[run.benchmark_name()];
                total.time += run.GetAdjustedRealTime();
                total.runs += 1;
                for (const auto& [name, counter] : run.counters) {
                    total.counters[name] = std::max(total.counters[name], counter.value);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printComparison() const {
        for (const auto& [size, label, target] :
             {std::tuple{"1024", "1 KiB", 1.0}, std::tuple{"8388608", "8 MiB", 1.2}}) {
            const auto ours = mean(std::string("nativeSigner/") + size + "/real_time");
            const auto theirs = mean(std::string("opensslPair/") + size + "/real_time");
            if (ours > 0 && theirs > 0) {
                std::printf("%s: %.2fx openssl pair (target <= %.1fx): %s\n", label, ours / theirs,
                            target, ours / theirs <= target ? "holds" : "MISSED");
            }
        }
        const auto peak = totals_.find("workerPeakMemory/8388608/real_time");
        if (peak != totals_.end() && peak->second.counters.count("peak_rss_MiB") != 0) {
            const double mib = peak->second.counters.at("peak_rss_MiB");
            std::printf("worker peak memory at 8 MiB: %.1f MiB (target < 48 MiB): %s\n", mib,
                        mib < 48 ? "holds" : "MISSED");
        }
    }

private:
    struct Total {
        double time = 0;
        int runs = 0;
        std::map<std::string, double> counters;
    };

    double mean(const std::string& name) const {
        const auto found = totals_.find(name);
        return found == totals_.end() || found->second.runs == 0
                   ? 0
                   : found->second.time / found->second.runs;
    }

    std::map<std::string, Total> totals_;
};

} // namespace

BENCHMARK(nativeSigner)->Arg(1024)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(opensslPair)->Arg(1024)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(workerPeakMemory)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--worker-peak") {
        const auto peak = spawnAndMeasure({KESTO_SIGNER_PATH, "--crypto"}, argv[2], argv[3]);
        std::cout << peak << '\n';
        return peak < 0 ? 1 : 0;
    }
    run("bash '" KESTO_SOFTCSP_SCRIPT "' '" + fixtures.string() + "'");
    fs::create_directories(work);
    ::setenv("SOFTCSP_STORE", (fixtures / "single-256").c_str(), 1);
    ::setenv("KESTO_CSP_LIBRARY", KESTO_CSP_LIBRARY_PATH, 1);
    benchmark::Initialize(&argc, argv);
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printComparison();
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}
