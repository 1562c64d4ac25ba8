#!/usr/bin/env bash
# Formats every C and C++ source of the project with the repository's style.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' '*.h' '*.mm' | xargs -0 -r clang-format -i
