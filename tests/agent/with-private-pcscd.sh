#!/bin/bash
# Runs a test with a smart-card service of its own: pcscd with the virtual reader (vpcd) in a
# private mount and network namespace, so that neither the system's pcscd (its socket lies at a
# fixed /run/pcscd) nor the reader's TCP port is shared with anything else. The test finds
# KESTO_PRIVATE_PCSCD=1 set; without root, unshare, pcscd or vpcd it runs as is and skips.
set -euo pipefail

vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
if [[ "${1:-}" == --inside ]]; then
    shift
    ip link set lo up
    mkdir -p /run/pcscd
    ipc=$(mktemp -d)
    mount --bind "$ipc" /run/pcscd
    config=$(mktemp -d)
    printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH %s\nCHANNELID 0x8C7B\n' \
        "$vpcd" >"$config/vpcd"
    /usr/sbin/pcscd --foreground --config "$config" >/dev/null 2>&1 &
    daemon=$!
    trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; umount /run/pcscd; rm -rf "$ipc" "$config"' EXIT
    for _ in $(seq 100); do
        [[ -S /run/pcscd/pcscd.comm ]] && break
        sleep 0.05
    done
    KESTO_PRIVATE_PCSCD=1 KESTO_PRIVATE_PCSCD_PID=$daemon KESTO_PRIVATE_PCSCD_CONFIG=$config "$@"
    exit
fi

case " $* " in
*" --gtest_list_tests "*) exec "$@" ;; # listing needs no service
esac
if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null || [[ ! -x /usr/sbin/pcscd ]] ||
    [[ ! -e $vpcd ]]; then
    exec "$@"
fi
exec unshare --mount --net --propagation private bash "$0" --inside "$@"
