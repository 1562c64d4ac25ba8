#!/usr/bin/env bash
# Renders the real window in every step and state (with and without a tray), the tray menu,
# the text of a notification, the ready step at twice the scale and the main steps at desktop
# fonts of 9, 11, 12 and 15 pt, under Xvfb into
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
# A session bus of its own: the notification picture has a stand-in service on it.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
    dbus-run-session -- ./build/default/tests/ui/screenshot_tool "$out"
# A high-density screen: everything drawn at twice the scale must stay sharp.
mkdir -p "$out/2x"
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x2048x24" \
    dbus-run-session -- ./build/default/tests/ui/screenshot_tool "$out/2x" 10-ready-online 09-pin
mv "$out/2x/10-ready-online.png" "$out/15-ready-online-2x.png"
mv "$out/2x/09-pin.png" "$out/16-pin-2x.png"
rmdir "$out/2x"
# Desktop fonts smaller and larger than the default: nothing may be cut.
for points in 9 11 12 15; do
    mkdir -p "$out/${points}pt"
    KESTO_SHOT_FONT_POINTS=$points QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1200x24" \
        dbus-run-session -- ./build/default/tests/ui/screenshot_tool "$out/${points}pt" \
        01-phone 05-sms 07-certificate 09-pin 10-ready-online 13-no-tray-ready
done
cp "$out/10-ready-online.png" docs/window-ready.png
echo "Screenshots in $out; the README's in docs/window-ready.png"
