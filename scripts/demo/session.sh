#!/usr/bin/env bash
# One demo run, after scripts/run.sh has built everything: the development service on a free
# loopback port, the soft CSP with the demo store, then the window (or, without a display, the
# terminal front-end). Ctrl+C, or the application ending, stops everything started here.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

build=$root/build/default
demo=$(realpath -m "${KESTO_DEMO_DIR:-$root/build/demo}") # certificate store, TLS, state
pin=12345678
sms_code=123456
demo_documents=3
app_id=ru.kesto.signer.demo
csp_library=/opt/kesto-signer-demo/lib/libcapi20.so
app=$build/kesto-signer

pids=()         # started here, stopped in reverse order
app_pid=
private_bus=

stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    [[ -z "$app_pid" ]] || stop "$app_pid"
    # A demo connection must not outlive the service that knew it.
    if [[ -z "$private_bus" ]]; then
        secret-tool clear service "$app_id" 2>/dev/null || true
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[i]}"
    done
    echo
    echo "Демонстрация остановлена."
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

secret_service_answers() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"
}

# Nothing of an earlier demo survives: the service forgets its devices on every start.
rm -rf "$demo/home"
mkdir -p "$demo/home/data" "$demo/home/config" "$demo/home/runtime"
chmod 700 "$demo/home/runtime"
# The demo's support folder and autostart entry live here, never beside a real pairing.
export XDG_DATA_HOME=$demo/home/data XDG_CONFIG_HOME=$demo/home/config

# The saved connection needs a Secret Service: the desktop's, or a private one for this run.
if ! secret_service_answers; then
    private_bus=1
    export XDG_RUNTIME_DIR=$demo/home/runtime
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$demo/home/bus-address" \
        2>"$demo/home/bus.log" &
    pids+=($!)
    for _ in $(seq 100); do
        [[ -s "$demo/home/bus-address" ]] && break
        sleep 0.05
    done
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$demo/home/bus-address")
    # A password on standard input creates and unlocks the demo's own keyring, no prompt.
    printf "kesto-demo" | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        secret_service_answers && break
        sleep 0.1
    done
    secret_service_answers || { echo "run.sh: no Secret Service came up" >&2; exit 1; }
else
    secret-tool clear service "$app_id" 2>/dev/null || true
fi

bash scripts/demo/make-store.sh "$demo/store" "$pin"
bash scripts/demo/install-csp.sh "$build/devkit/softcsp/libcapi20.so" "$csp_library"

log=$demo/devservice.log
"$build/devkit/devservice/kesto-devservice" --port 0 --tls-dir "$demo/tls" \
    --sms-code "$sms_code" --demo-documents "$demo_documents" >"$log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    grep -q "listening on" "$log" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
done
origin=$(sed -n 's/^kesto-devservice: listening on \(https:.*\)$/\1/p' "$log")
ca_file=$(sed -n 's/^kesto-devservice: CA certificate \(.*\)$/\1/p' "$log")
if [[ -z "$origin" ]]; then
    echo "run.sh: the development service did not start:" >&2
    cat "$log" >&2
    exit 1
fi

export KESTO_SERVICE_ORIGIN=$origin KESTO_CA_FILE=$ca_file KESTO_CSP_LIBRARY=$csp_library
export KESTO_APP_ID=$app_id SOFTCSP_STORE=$demo/store

cat <<TEXT

  Демонстрация KESTO Signer
  ─────────────────────────
  Телефон:      любые 10 цифр после +7, например 999 123-45-67
  Код из СМС:   $sms_code
  Сертификат:   любой из трёх демонстрационных (ГОСТ 2012 256 и 512 бит, ГОСТ 2001)
  PIN-код:      $pin

  После подключения сервис пришлёт компьютеру $demo_documents демонстрационных документа.
  Веб-страница сервиса: $origin/
    устройства, отправка документов, подписи и их проверка; браузер предупредит о
    сертификате: его выдал собственный УЦ демонстрации ($ca_file).
  Журнал сервиса: $log
  Остановить всё: Ctrl+C.

TEXT

# In the background, so that Ctrl+C reaches this script, which stops the application.
run_in_background() {
    "$@" </dev/null &
    app_pid=$!
    wait "$app_pid"
}

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    run_in_background "$app"
else
    echo "Дисплея нет (DISPLAY и WAYLAND_DISPLAY пусты): демонстрация идёт в терминале."
    "$app" connect
    run_in_background "$app" run
fi
