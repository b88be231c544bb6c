// Hashing throughput of fsutil::hash_file on a 256 MiB file. bench/hash.sh runs it beside
// sha1sum and sha256sum on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "records/fsutil/fsutil.hpp"

namespace {

std::filesystem::path bench_file() {
    const char* p = std::getenv("QELM_BENCH_FILE");
    return p ? p : "/tmp/qelm-bench-256m.bin";
}

void hash(benchmark::State& state, qelm::fsutil::HashKind kind) {
    auto path = bench_file();
    auto size = std::filesystem::file_size(path);
    for (auto _ : state) benchmark::DoNotOptimize(qelm::fsutil::hash_file(path, kind));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK_CAPTURE(hash, sha1, qelm::fsutil::HashKind::Sha1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(hash, sha256, qelm::fsutil::HashKind::Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
