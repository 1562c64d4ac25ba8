#!/usr/bin/env bash
# Runs a command with KeePassXC as the Secret Service on a private session bus: a database made
# here with keepassxc-cli, the program's Secret Service integration switched on in its own
# configuration, no display. Exits 77 (skipped) where KeePassXC is not installed.
set -euo pipefail

if ! command -v keepassxc >/dev/null || ! command -v keepassxc-cli >/dev/null; then
    echo "with-keepassxc: KeePassXC is not installed; skipped" >&2
    exit 77
fi
scratch=$(mktemp -d /tmp/kesto-keepassxc.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/keepassxc" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export KESTO_TEST_KEEPASSXC_DATABASE="$scratch/kesto.kdbx"
export KESTO_TEST_KEEPASSXC_PASSWORD="kesto-test-$RANDOM$RANDOM"
export KESTO_TEST_SERVICES=running QT_QPA_PLATFORM=offscreen

printf '%s\n%s\n' "$KESTO_TEST_KEEPASSXC_PASSWORD" "$KESTO_TEST_KEEPASSXC_PASSWORD" |
    keepassxc-cli db-create --quiet --set-password --decryption-time 100 \
        "$KESTO_TEST_KEEPASSXC_DATABASE" >/dev/null
# Deleted entries go to the recycle bin, as in every new database of the program.
cat >"$XDG_CONFIG_HOME/keepassxc/keepassxc.ini" <<'INI'
[General]
ConfigVersion=2

[FdoSecrets]
Enabled=true
ShowNotification=false
ConfirmAccessItem=false
ConfirmDeleteItem=false
INI

dbus-run-session -- bash -c '
    printf "%s\n" "$KESTO_TEST_KEEPASSXC_PASSWORD" |
        keepassxc --pw-stdin "$KESTO_TEST_KEEPASSXC_DATABASE" >"$XDG_RUNTIME_DIR/keepassxc.log" 2>&1 &
    keepassxc=$!
    for _ in $(seq 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
            org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null \
            | grep -q "collection/" && break
        sleep 0.1
    done
    status=0
    "$@" || status=$?
    kill "$keepassxc" 2>/dev/null || true
    wait "$keepassxc" 2>/dev/null || true
    exit $status
' bash "$@"
