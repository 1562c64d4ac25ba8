// How long the development service takes to check a delivered signature, by document size,
// and one protocol request over a fresh HTTPS connection.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include "devkit/devservice/http_service.hpp"
#include "devkit/devservice/signature_check.hpp"
#include "tests/devkit/gost_signer.hpp"

namespace {

// A directory for the key and TLS material, removed when the run ends.
struct Scratch {
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "devservice-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary directory");
        }
        path = pattern;
    }
    ~Scratch() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

std::filesystem::path scratch() {
    static const Scratch directory;
    return directory.path;
}

const kesto::testing::GostSigner& signer() {
    static const kesto::testing::GostSigner made(scratch(), "bench");
    return made;
}

void CheckSignature(benchmark::State& state) {
    const kesto::Bytes document(static_cast<std::size_t>(state.range(0)), 'x');
    const kesto::Bytes signature = signer().sign(document);
    for (auto _ : state) {
        const auto check =
            kesto::devservice::checkSignature(document, signature, signer().certificate());
        if (!check.verified) {
            state.SkipWithError(check.detail.c_str());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(CheckSignature)->Arg(1024)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void RequestOverNewConnection(benchmark::State& state) {
    const auto tls = kesto::devservice::prepareTlsMaterial(scratch() / "tls");
    kesto::devservice::DevService service({}, tls, [](const std::string&) {});
    const int port = service.start(0);
    for (auto _ : state) {
        httplib::SSLClient client("127.0.0.1", port);
        client.set_ca_cert_path(tls.caCertificate.c_str());
        client.enable_server_certificate_verification(true);
        const auto result =
            client.Post("/api/remote-signing", R"({"action":"poll"})", "application/json");
        if (!result || result->status != 401) {
            state.SkipWithError("unexpected reply");
        }
    }
}
BENCHMARK(RequestOverNewConnection)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
