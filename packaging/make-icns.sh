#!/bin/bash
# Makes the bundle's .icns from the one SVG icon: make-icns.sh <icon.svg> <out.icns>.
# Uses the rsvg-convert (Homebrew's librsvg) and iconutil the configuration found, given as
# RSVG_CONVERT and ICONUTIL; without them, those on the PATH.
set -euo pipefail
svg=$1
out=$2
rsvg_convert=${RSVG_CONVERT:-rsvg-convert}
iconutil=${ICONUTIL:-iconutil}
set_dir=$(mktemp -d)/kesto-signer.iconset
trap 'rm -rf "$(dirname "$set_dir")"' EXIT
mkdir -p "$set_dir"
for size in 16 32 128 256 512; do
    "$rsvg_convert" -w "$size" -h "$size" -o "$set_dir/icon_${size}x${size}.png" "$svg"
    double=$((size * 2))
    "$rsvg_convert" -w "$double" -h "$double" -o "$set_dir/icon_${size}x${size}@2x.png" "$svg"
done
"$iconutil" -c icns -o "$out" "$set_dir"
