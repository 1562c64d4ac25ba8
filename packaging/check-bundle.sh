#!/bin/bash
# Checks an installed macOS bundle: check-bundle.sh <kesto-signer.app>. The property list is
# valid, the icon is in it, the signature holds, and no binary inside needs a newer macOS than
# LSMinimumSystemVersion claims.
set -euo pipefail
app=${1:?usage: check-bundle.sh APP}
contents=$app/Contents
plist=$contents/Info.plist
read_key() { /usr/libexec/PlistBuddy -c "Print :$1" "$plist"; }

plutil -lint "$plist"
icon=$(read_key CFBundleIconFile)
if [[ ! -s "$contents/Resources/$icon" ]]; then
    echo "the bundle lacks its icon Resources/$icon" >&2
    exit 1
fi
lipo -info "$contents/MacOS/$(read_key CFBundleExecutable)"
codesign --verify --deep --strict --verbose=2 "$app"
codesign --display --entitlements - "$app" || true

# "a.b[.c]" as one number, for comparing.
version_number() {
    local major minor patch
    IFS=. read -r major minor patch <<<"$1"
    echo $((major * 10000 + ${minor:-0} * 100 + ${patch:-0}))
}
minimum=$(read_key LSMinimumSystemVersion)
claimed=$(version_number "$minimum")
newer=0
while IFS= read -r -d '' file; do
    file -b "$file" | grep -q '^Mach-O' || continue
    while read -r needed; do
        if (($(version_number "$needed") > claimed)); then
            echo "${file#"$app"/} needs macOS $needed, the bundle claims $minimum" >&2
            newer=1
        fi
    done < <(vtool -show-build "$file" 2>/dev/null | awk '$1 == "minos" { print $2 }')
done < <(find "$contents" -type f -print0)
exit $newer
