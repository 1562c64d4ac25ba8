#!/usr/bin/env bash
# Installs the soft CSP where the application's trust check accepts a CSP library: a regular
# file owned by root that neither group nor others can change. Through sudo unless root.
#   install-csp.sh SOURCE TARGET
set -euo pipefail

source=${1:?usage: install-csp.sh SOURCE TARGET}
target=${2:?usage: install-csp.sh SOURCE TARGET}

if cmp -s "$source" "$target" && [[ "$(stat -c '%u %a' "$target")" == "0 644" ]]; then
    exit 0
fi
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" install -d -o root -g root -m 0755 "$(dirname "$target")"
"${sudo_cmd[@]}" install -o root -g root -m 0644 "$source" "$target"
