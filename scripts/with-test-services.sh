#!/usr/bin/env bash
# Runs a command with the services the tests need: a private D-Bus session bus with a
# gnome-keyring Secret Service, unlocked, on a throw-away home. Works as root with no desktop.
set -euo pipefail

if [[ "${KESTO_TEST_SERVICES:-}" == "running" ]]; then
    exec "$@"
fi

scratch=$(mktemp -d /tmp/kesto-test-services.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export KESTO_TEST_SERVICES=running
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

dbus-run-session -- bash -c '
    # A password on standard input creates and unlocks the login keyring, no prompt.
    printf "kesto-test" | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >/dev/null 2>&1 &
    keyring=$!
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
            | grep -q "boolean true" && break
        sleep 0.1
    done
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
        | grep -q "boolean true" \
        || echo "with-test-services: no Secret Service came up; its tests will be skipped" >&2
    status=0
    "$@" || status=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit $status
' bash "$@"
