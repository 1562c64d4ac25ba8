#!/usr/bin/env bash
# Renders the real window in every step and state, and the tray menu, under Xvfb into
# build/default/screenshots/*.png for review; the ready step also goes to docs/ for the README.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake --preset default >/dev/null
cmake --build --preset default --target screenshot_tool -- -j2

out=build/default/screenshots
rm -rf "$out"
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
    ./build/default/tests/ui/screenshot_tool "$out"
cp "$out/10-ready-online.png" docs/window-ready.png
echo "Screenshots in $out; the README's in docs/window-ready.png"
