#!/usr/bin/env bash
# Builds and starts KESTO Signer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake --preset default
cmake --build --preset default -- -j2
exec ./build/default/kesto-signer "$@"
