#!/usr/bin/env bash
# Longer fuzzing runs than the test suite's: builds the sanitizer preset's fuzz targets and runs
# each for SECONDS (default 600), keeping the grown corpus under build/asan/fuzz/corpus.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   TARGET: signature_profile, worker_request, service_reply
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(signature_profile worker_request service_reply)

source scripts/ccache-env.sh
cmake --preset asan >/dev/null
cmake --build --preset asan --target "${targets[@]/%/_fuzzer}" -- -j2

for name in "${targets[@]}"; do
    corpus=build/asan/fuzz/corpus/$name
    mkdir -p "$corpus"
    echo "== $name for ${seconds}s"
    KESTO_CSP_LIBRARY=/nonexistent/libcapi20.so \
        "build/asan/fuzz/${name}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -artifact_prefix="build/asan/fuzz/$name-" "$corpus" "fuzz/seeds/$name"
done
