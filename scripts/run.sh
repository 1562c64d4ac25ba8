#!/usr/bin/env bash
# The demo: installs what is missing, builds what is missing, then runs KESTO Signer against
# the development service and the soft CSP with a demo certificate store (scripts/demo/).
# Ctrl+C, or closing the application, stops everything it started. KESTO_DEMO_DIR moves the
# demo's own files (default build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/ccache-env.sh
[[ -f build/default/build.ninja ]] || cmake --preset default
cmake --build --preset default --target kesto-signer kesto-devservice softcsp -- -j2
exec bash scripts/demo/session.sh
