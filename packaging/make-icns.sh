#!/bin/bash
# Makes the bundle's .icns from the one SVG icon: make-icns.sh <icon.svg> <out.icns>.
# Needs rsvg-convert (Homebrew's librsvg) and the system's iconutil.
set -euo pipefail
svg=$1
out=$2
set_dir=$(mktemp -d)/kesto-signer.iconset
trap 'rm -rf "$(dirname "$set_dir")"' EXIT
mkdir -p "$set_dir"
for size in 16 32 128 256 512; do
    rsvg-convert -w "$size" -h "$size" -o "$set_dir/icon_${size}x${size}.png" "$svg"
    double=$((size * 2))
    rsvg-convert -w "$double" -h "$double" -o "$set_dir/icon_${size}x${size}@2x.png" "$svg"
done
iconutil -c icns -o "$out" "$set_dir"
