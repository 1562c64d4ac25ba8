#!/usr/bin/env bash
# A long crash-safety run, outside the test command: `kesto-signer run` killed KILLS times at
# random moments against the development service. Prints one line: kills, jobs, signatures,
# double signatures, lost outcomes, changed outcomes. Exits non-zero when the run found a fault.
#   bash scripts/crash-run.sh KILLS [PRESET]     (preset: default or asan; default: default)
# KESTO_CRASH_UNTIL (seconds since 1970) ends the killing early; the line then shows the kills
# that were made.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/crash-run.sh KILLS [PRESET]" >&2
    exit 64
fi
kills=$1
preset=${2:-default}
cd "$(dirname "$0")/.."
source scripts/ccache-env.sh

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- \
    agent_crash_test kesto-agent-runner kesto-signer kesto-devservice softcsp >/dev/null
build=build/$preset
fixtures=$build/fixtures/softcsp
if [[ ! -d $fixtures/single-256 ]]; then
    bash devkit/softcsp/make-fixtures.sh "$fixtures" >/dev/null
fi

log=$(mktemp /tmp/kesto-crash-run.XXXXXX)
status=0
KESTO_CRASH_KILLS=$kills SOFTCSP_STORE=$fixtures/single-256 \
    KESTO_CSP_LIBRARY=$(realpath "$build/devkit/softcsp/libcapi20.so") \
    bash scripts/with-test-services.sh "$build/tests/agent/agent_crash_test" >"$log" 2>&1 ||
    status=$?
line=$(grep -m1 '^crash-safety: ' "$log" || true)
if [[ -z $line ]]; then
    echo "crash-run: no result; the run's output is in $log" >&2
    exit 1
fi
# kills=… jobs=… signatures=… double-signatures=… lost-outcomes=… changed-outcomes=…
echo "${line%% (*}"
if [[ $status -ne 0 ]]; then
    echo "crash-run: the run found faults; its output is in $log" >&2
else
    rm -f "$log"
fi
exit $status
