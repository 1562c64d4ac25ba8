// Cost of one journal record: sealing, the atomic replacement with its two flushes, and
// reading back, for a small job and for a job carrying the largest document.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "storage/job_journal.hpp"
#include "tests/support/sample_connection.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;

namespace {

SigningJob jobWithDocument(std::size_t size) {
    return SigningJob{Uuid::random(),       newCredential(),      base64Encode(Bytes(size, 'x')),
                      std::string(64, 'a'), std::string(40, 'A'), dateFromReference(8e8)};
}

void journalWrite(benchmark::State& state) {
    kesto::testing::TemporaryDirectory root;
    JobJournal journal(root.path(), kesto::testing::sampleConnection());
    const auto job = jobWithDocument(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        journal.write(job, job.id, jobSuffix);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(job.xml.size()));
}

void journalRead(benchmark::State& state) {
    kesto::testing::TemporaryDirectory root;
    JobJournal journal(root.path(), kesto::testing::sampleConnection());
    const auto job = jobWithDocument(static_cast<std::size_t>(state.range(0)));
    journal.write(job, job.id, jobSuffix);
    for (auto _ : state) {
        benchmark::DoNotOptimize(journal.readJob(job.id));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(job.xml.size()));
}

} // namespace

BENCHMARK(journalWrite)->Arg(1024)->Arg(maximumDocumentSize)->Unit(benchmark::kMillisecond);
BENCHMARK(journalRead)->Arg(1024)->Arg(maximumDocumentSize)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
