// The bridge through the soft CSP: signing the largest document per key type, and listing.
// Needs the fixture stores (ctest -R softcsp_fixtures) first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "worker/bridge/kst_crypto.h"

namespace {

const std::string store = std::string(KESTO_FIXTURES_DIR) + "/store";

std::string thumbprint(const std::string& name) {
    std::ifstream in(store + "/" + name + ".cer", std::ios::binary);
    const kesto::Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto hash = kesto::sha1(der.data(), der.size());
    return kesto::toHex(hash.data(), hash.size(), true);
}

void prepare() {
    ::setenv("KESTO_CSP_LIBRARY", SOFTCSP_LIBRARY_PATH, 0);
    ::setenv("SOFTCSP_STORE", store.c_str(), 0);
}

void signLargestDocument(benchmark::State& state, const char* name) {
    prepare();
    const std::string signer = thumbprint(name);
    const kesto::Bytes document(8'388'608, 'x');
    const auto digest = kesto::sha256(document.data(), document.size());
    for (auto _ : state) {
        kesto::Bytes pin{'1', '2', '3', '4', '5', '6', '7', '8'};
        uint8_t* signature = nullptr;
        size_t length = 0;
        if (kst_crypto_sign(document.data(), document.size(), signer.c_str(), pin.data(),
                            pin.size(), digest.data(), digest.size(), &signature, &length) != 1) {
            state.SkipWithError(kst_crypto_error());
            break;
        }
        kst_crypto_free(signature, length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
}

void collect(const uint8_t*, size_t, const char*, const uint32_t*, size_t, double, double,
             void* context) {
    ++*static_cast<int*>(context);
}

void listStore(benchmark::State& state) {
    prepare();
    for (auto _ : state) {
        int count = 0;
        if (kst_crypto_certificates(collect, &count) != 1) {
            state.SkipWithError(kst_crypto_error());
            break;
        }
        benchmark::DoNotOptimize(count);
    }
}

BENCHMARK_CAPTURE(signLargestDocument, gost2012_256, "gost256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(signLargestDocument, gost2012_512, "gost512")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(signLargestDocument, gost2001, "gost2001")->Unit(benchmark::kMillisecond);
BENCHMARK(listStore)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
