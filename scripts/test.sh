#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (which also runs short fuzz sessions).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/ccache-env.sh

for preset in default asan; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -- -j2
    echo "=== $preset: tests"
    bash scripts/with-test-services.sh ctest --preset "$preset"
done
