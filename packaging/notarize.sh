#!/bin/bash
# Has Apple notarize a release disk image and staples the ticket to it, so that Gatekeeper opens
# the bundle without asking and without a network: notarize.sh <image.dmg>.
# The bundle inside must carry a Developer ID signature with the hardened runtime and a secure
# time stamp (KESTO_CODESIGN_IDENTITY at configuration). From the environment:
#   KESTO_CODESIGN_IDENTITY  the same identity; the image itself is signed with it
#   KESTO_NOTARY_KEY         an App Store Connect API key file (.p8)
#   KESTO_NOTARY_KEY_ID      its key id
#   KESTO_NOTARY_ISSUER      its issuer id
set -euo pipefail
image=${1:?usage: notarize.sh IMAGE}
: "${KESTO_CODESIGN_IDENTITY:?}" "${KESTO_NOTARY_KEY:?}" "${KESTO_NOTARY_KEY_ID:?}"
: "${KESTO_NOTARY_ISSUER:?}"
credentials=(--key "$KESTO_NOTARY_KEY" --key-id "$KESTO_NOTARY_KEY_ID"
             --issuer "$KESTO_NOTARY_ISSUER")

codesign --force --timestamp --sign "$KESTO_CODESIGN_IDENTITY" "$image"
result=$(mktemp)
trap 'rm -f "$result"' EXIT
xcrun notarytool submit "$image" "${credentials[@]}" --wait --output-format json >"$result"
status=$(plutil -extract status raw -o - "$result")
if [[ "$status" != Accepted ]]; then
    echo "notarization ended \"$status\"; Apple's log:" >&2
    xcrun notarytool log "$(plutil -extract id raw -o - "$result")" "${credentials[@]}" >&2 || true
    exit 1
fi
xcrun stapler staple "$image"
xcrun stapler validate "$image"
spctl --assess --type open --context context:primary-signature --verbose=2 "$image"
