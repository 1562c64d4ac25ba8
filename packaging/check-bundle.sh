#!/bin/bash
# Checks an installed macOS bundle: check-bundle.sh <kesto-signer.app>. The property list is
# valid, the icon is in it, the signature holds, no binary inside needs a newer macOS than
# LSMinimumSystemVersion claims, every library a binary names lies in the system or in the
# bundle, ICU is in it once, and the bundle starts: the application (`--help`) and the worker
# (`--crypto`) load no image from outside the system and the bundle, and the worker no Qt.
set -euo pipefail
app=$(cd "${1:?usage: check-bundle.sh APP}" && pwd -P)
contents=$app/Contents
plist=$contents/Info.plist
read_key() { /usr/libexec/PlistBuddy -c "Print :$1" "$plist"; }
failed=0
fail() {
    echo "$*" >&2
    failed=1
}

plutil -lint "$plist"
icon=$(read_key CFBundleIconFile)
if [[ ! -s "$contents/Resources/$icon" ]]; then
    echo "the bundle lacks its icon Resources/$icon" >&2
    exit 1
fi
executable=$contents/MacOS/$(read_key CFBundleExecutable)
lipo -info "$executable"
codesign --verify --deep --strict --verbose=2 "$app"
codesign --display --entitlements - "$app" || true

machO=()
while IFS= read -r -d '' file; do
    file -b "$file" | grep -q '^Mach-O' && machO+=("$file")
done < <(find "$contents" -type f -print0)

# "a.b[.c]" as one number, for comparing.
version_number() {
    local major minor patch
    IFS=. read -r major minor patch <<<"$1"
    echo $((major * 10000 + ${minor:-0} * 100 + ${patch:-0}))
}
minimum=$(read_key LSMinimumSystemVersion)
claimed=$(version_number "$minimum")
for file in "${machO[@]}"; do
    while read -r needed; do
        if (($(version_number "$needed") > claimed)); then
            fail "${file#"$app"/} needs macOS $needed, the bundle claims $minimum"
        fi
    done < <(vtool -show-build "$file" 2>/dev/null | awk '$1 == "minos" { print $2 }')
done

# The run paths a binary names, resolved; every image of the process also searches the
# executable's.
rpaths() {
    local file=$1
    otool -l "$file" | awk '$1 == "cmd" && $2 == "LC_RPATH" { getline; getline; print $2 }' |
        sed -e "s|^@executable_path|$contents/MacOS|" -e "s|^@loader_path|$(dirname "$file")|"
}
inside() {
    local path
    path=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)/$(basename "$1")
    [[ -e "$path" && "$path" == "$app"/* ]]
}
executable_rpaths=$(rpaths "$executable")
for file in "${machO[@]}"; do
    name=${file#"$app"/}
    own_rpaths=$(rpaths "$file")
    while read -r rpath; do
        case $rpath in
            "" | "$app"/* | /usr/lib/* | /System/*) ;;
            *) fail "$name searches $rpath, outside the bundle" ;;
        esac
    done <<<"$own_rpaths"
    id=$(otool -D "$file" | sed -n 2p)
    while read -r needed; do
        [[ -n "$needed" && "$needed" != "$id" ]] || continue
        case $needed in
            /usr/lib/* | /System/*) continue ;;
            @executable_path/*) candidates=("$contents/MacOS/${needed#@executable_path/}") ;;
            @loader_path/*) candidates=("$(dirname "$file")/${needed#@loader_path/}") ;;
            @rpath/*)
                candidates=()
                while read -r rpath; do
                    [[ -n "$rpath" ]] && candidates+=("$rpath/${needed#@rpath/}")
                done <<<"$own_rpaths"$'\n'"$executable_rpaths"
                ;;
            *) candidates=() ;;
        esac
        found=0
        for candidate in "${candidates[@]+"${candidates[@]}"}"; do
            if inside "$candidate"; then
                found=1
                break
            fi
        done
        ((found)) || fail "$name needs $needed, which is not in the bundle"
    done < <(otool -L "$file" | tail -n +2 | grep -v ':$' |
        sed -E 's/^[[:space:]]+//; s/ \(compatibility.*$//')
done

# One ICU: the application's own and Qt's must be the same, or both are carried and loaded.
icu=$(find "$contents/Frameworks" -name 'libicuuc.*.dylib' | wc -l | tr -d ' ')
if ((icu != 1)); then
    fail "the bundle carries $icu ICU common libraries (libicuuc), not one:" \
        "$(find "$contents/Frameworks" -name 'libicu*.dylib' -exec basename {} \;)"
fi

# The images dyld loads when the program starts. The hardened runtime of a release signature
# ignores DYLD_ variables, so the launch runs on a copy signed ad hoc: the same binaries.
scratch=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$scratch"' EXIT
cp -R "$app" "$scratch/"
codesign --force --deep --sign - "$scratch/$(basename "$app")" 2>/dev/null
launched=$scratch/$(basename "$app")/Contents/MacOS/$(basename "$executable")
# Runs the copy with these arguments and no input; prints the images it loaded, one a line,
# and fails when the run's exit status is not the one expected.
images() {
    local expected=$1 status=0
    shift
    DYLD_PRINT_LIBRARIES=1 "$launched" "$@" </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt" ||
        status=$?
    sed -n 's/^dyld\[[0-9]*\]: //p' "$scratch/err.txt" | sort -u
    if ((status != expected)); then
        fail "kesto-signer $* ended with $status, not $expected:" \
            "$(grep -v '^dyld\[' "$scratch/err.txt" | head -n 20)"
    fi
}
check_images() {
    local what=$1 list=$2 count
    count=$(grep -c . <<<"$list" || true)
    echo "$what: $count images"
    ((count > 0)) || fail "$what: dyld printed no image"
    while read -r image; do
        case $image in
            "" | "$scratch"/* | "${scratch#/private}"/* | /usr/lib/* | /System/*) ;;
            *) fail "$what loads $image, outside the system and the bundle" ;;
        esac
    done <<<"$list"
}
application=$(images 0 --help)
check_images "kesto-signer --help" "$application"
grep -q 'kesto-signer-app\.dylib$' <<<"$application" ||
    fail "kesto-signer --help did not load the application's library"
# The worker reads its request to the end of its input: an empty one is refused (status 1).
worker=$(images 1 --crypto)
check_images "kesto-signer --crypto" "$worker"
if grep -E '/Qt[A-Za-z]*\.framework/|kesto-signer-app\.dylib$|/AppKit\.framework/' <<<"$worker"; then
    fail "the worker (kesto-signer --crypto) loads the images above"
fi
exit $failed
