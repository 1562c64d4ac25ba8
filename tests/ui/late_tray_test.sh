#!/usr/bin/env bash
# A tray that comes after the application: xfce4-panel started once the program runs, RUNS times
# over, each time on a fresh X server and session bus. The icon must be there every time, as
# the panel's StatusNotifierItem when the panel offers one. Usage:
#   late_tray_test.sh KESTO_SIGNER [RUNS] [SCREENSHOT.png]
set -euo pipefail

signer=$1
runs=${2:-20}
screenshot=${3:-}
if ! command -v xfce4-panel >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "late_tray_test: xfce4-panel or Xvfb missing; skipped"
    exit 0
fi

scratch=$(mktemp -d /tmp/kesto-late-tray.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# One panel along the top with nothing but the tray, so that the first start asks nothing.
config="$scratch/config/xfce4/xfconf/xfce-perchannel-xml"
mkdir -p "$config"
cat >"$config/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML

# One run inside its own X server and session bus; prints "sni", "xembed" or "none".
one_run() {
    local display=$1 shot=$2
    Xvfb ":$display" -screen 0 900x600x24 -nolisten tcp >/dev/null 2>&1 &
    local xvfb=$!
    for _ in $(seq 100); do
        [[ -S /tmp/.X11-unix/X$display ]] && break
        sleep 0.05
    done
    DISPLAY=":$display" dbus-run-session -- bash -c '
        signer=$1 scratch=$2 shot=$3
        export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data-$DISPLAY"
        export KESTO_APP_ID="ru.kesto.signer.traytest" QT_QPA_PLATFORM=xcb
        "$signer" >/dev/null 2>&1 &
        app=$!
        # The window is up before the panel starts.
        for _ in $(seq 200); do
            xwininfo -root -tree 2>/dev/null | grep -q "KESTO" && break
            sleep 0.05
        done
        xfce4-panel --disable-wm-check >/dev/null 2>&1 &
        panel=$!
        found=none
        for _ in $(seq 100); do
            items=$(dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
                /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
                string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems \
                2>/dev/null || true)
            pid_items=$(echo "$items" | grep -c "string \"" || true)
            if [[ $pid_items -gt 0 ]]; then
                found=sni
                break
            fi
            if xwininfo -root -tree 2>/dev/null | grep -qi "xfce4-panel" &&
               xwininfo -root -tree 2>/dev/null | grep -i "kesto" | grep -qv "KESTO —"; then
                found=xembed
            fi
            sleep 0.1
        done
        if [[ -n "$shot" ]]; then
            sleep 1
            import -window root "$shot" 2>/dev/null || true
        fi
        echo "$found"
        xfce4-panel --quit >/dev/null 2>&1 || kill "$panel" 2>/dev/null || true
        kill "$app" 2>/dev/null || true
        wait "$app" 2>/dev/null || true
    ' bash "$signer" "$scratch" "$shot"
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
}

failed=0
declare -A kinds=()
for run in $(seq "$runs"); do
    shot=""
    [[ $run -eq 1 ]] && shot=$screenshot
    kind=$(one_run $((140 + run)) "$shot" 2>/dev/null | tail -1)
    kinds[$kind]=$(( ${kinds[$kind]:-0} + 1 ))
    [[ $kind == none ]] && failed=$((failed + 1))
done
for kind in "${!kinds[@]}"; do
    echo "late_tray_test: $kind ${kinds[$kind]}"
done
if [[ $failed -gt 0 ]]; then
    echo "late_tray_test: no icon in $failed of $runs runs"
    exit 1
fi
echo "$runs passed, 0 failed"
