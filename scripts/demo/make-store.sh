#!/usr/bin/env bash
# The demo's certificate store for the soft CSP: a demo CA and one certificate with its key of
# each GOST kind (R 34.10-2012 256-bit and 512-bit, R 34.10-2001), every container with PIN;
# the CA in roots/ (ca.cer for the soft CSP, ca.pem for openssl).
#   make-store.sh OUTDIR PIN
# An existing store is kept while this script and the PIN are unchanged and its certificates
# stay valid for another week.
set -euo pipefail

out=$(realpath -m "${1:?usage: make-store.sh OUTDIR PIN}")
pin=${2:?usage: make-store.sh OUTDIR PIN}
stamp=$({ sha256sum "${BASH_SOURCE[0]}"; echo "$pin"; } | sha256sum | cut -d' ' -f1)
week=604800
if [[ -f "$out/.complete" && "$(cat "$out/.complete")" == "$stamp" ]] &&
    openssl x509 -inform DER -in "$out/roots/ca.cer" -noout -checkend $week >/dev/null 2>&1 &&
    openssl x509 -inform DER -in "$out/gost2012-256.cer" -noout -checkend $week >/dev/null 2>&1; then
    exit 0
fi

mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
cd "$work"

quiet() { "$@" 2>/dev/null || { echo "failed: $*" >&2; "$@"; exit 1; }; }

mkdir -p roots tmp
cat >tmp/leaf.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

quiet openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out tmp/ca.key
quiet openssl req -engine gost -x509 -new -utf8 -key tmp/ca.key -days 1095 \
    -subj "/C=RU/O=KESTO Демо/CN=Демонстрационный УЦ KESTO" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out tmp/ca.pem
openssl x509 -in tmp/ca.pem -outform DER -out roots/ca.cer
cp tmp/ca.pem roots/ca.pem # for `openssl cms -verify -CAfile`; the soft CSP reads only *.cer

# certificate NAME ALGORITHM COMMON-NAME
certificate() {
    quiet openssl genpkey -engine gost -algorithm "$2" -pkeyopt paramset:A -out "$1.key"
    quiet openssl req -engine gost -new -utf8 -key "$1.key" \
        -subj "/C=RU/O=KESTO Демо/CN=$3" -out "tmp/$1.csr"
    quiet openssl x509 -engine gost -req -in "tmp/$1.csr" -CA tmp/ca.pem -CAkey tmp/ca.key \
        -set_serial "0x$(openssl rand -hex 8)" -days 365 -extfile tmp/leaf.ext \
        -outform DER -out "$1.cer"
    printf '{"pin": "%s"}\n' "$pin" >"$1.json"
}

certificate gost2012-256 gost2012_256 "Демо-сертификат ГОСТ 2012, 256 бит"
certificate gost2012-512 gost2012_512 "Демо-сертификат ГОСТ 2012, 512 бит"
certificate gost2001 gost2001 "Демо-сертификат ГОСТ 2001"
rm -rf tmp

echo "$stamp" >.complete
rm -rf "$out"
mv "$work" "$out"
chmod 755 "$out" "$out/roots"
chmod 644 "$out/roots/ca.pem"
trap - EXIT
