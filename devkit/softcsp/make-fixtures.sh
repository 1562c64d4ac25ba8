#!/usr/bin/env bash
# Builds soft CSP certificate stores with the openssl command line and the GOST engine:
#   OUTDIR/ca/           ca.cer (DER), ca.pem, ca.key: the test CA (GOST R 34.10-2012, 256-bit)
#   OUTDIR/store/        gost256, gost512, gost2001 (valid, with keys), rsa (with key),
#                        expired, future (GOST, with keys), nokey (GOST, no key),
#                        emptysubject (GOST, with key), roots/ca.cer
#   OUTDIR/store-512/    512 certificates (gost256 with its key among them), roots/ca.cer
#   OUTDIR/store-513/    the same plus one
#   OUTDIR/single-256/, single-512/, single-2001/: one valid certificate with its key, roots/ca.cer
#   OUTDIR/chain/        intermediate.cer (an intermediate CA under the test CA, no key),
#                        viaintermediate (issued by it, with key), roots/ca.cer
# Every key container has the default PIN. An existing set is kept while the script is
# unchanged and its certificates stay valid for another week.
set -euo pipefail

# Only what both GNU and BSD (macOS) userlands offer: no realpath -m, date -d or sha256sum.
target=${1:?usage: make-fixtures.sh OUTDIR}
mkdir -p "$(dirname "$target")"
out="$(cd "$(dirname "$target")" && pwd -P)/$(basename "$target")"
script_hash=$(openssl dgst -sha256 -r "${BASH_SOURCE[0]}" | cut -d' ' -f1)
week=604800
if [[ -f "$out/.complete" && "$(cat "$out/.complete")" == "$script_hash" ]] &&
    openssl x509 -inform DER -in "$out/ca/ca.cer" -noout -checkend $week >/dev/null &&
    openssl x509 -inform DER -in "$out/store/gost256.cer" -noout -checkend $week >/dev/null; then
    exit 0
fi

work=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
cd "$work"

quiet() { "$@" 2>/dev/null || { echo "failed: $*" >&2; "$@"; exit 1; }; }

mkdir -p ca store/roots tmp/newcerts
touch tmp/index.txt
echo 1000 >tmp/serial
cat >tmp/leaf.ext <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
cat >tmp/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $work/tmp/index.txt
new_certs_dir = $work/tmp/newcerts
serial = $work/tmp/serial
policy = anything
unique_subject = no
default_md = md_gost12_256
x509_extensions = leaf
[anything]
commonName = optional
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
CNF

quiet openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca/ca.key
quiet openssl req -engine gost -x509 -new -key ca/ca.key -days 3650 \
    -subj "/C=RU/O=KESTO Test/CN=KESTO Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out ca/ca.pem
openssl x509 -in ca/ca.pem -outform DER -out ca/ca.cer
cp ca/ca.cer store/roots/ca.cer

# key NAME ALGORITHM [PARAMSET]: a private key in store/NAME.key
key() {
    if [[ $2 == rsa ]]; then
        quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "store/$1.key"
    else
        quiet openssl genpkey -engine gost -algorithm "$2" -pkeyopt "paramset:$3" -out "store/$1.key"
    fi
    quiet openssl req -engine gost -new -utf8 -key "store/$1.key" -subj "$4" -out "tmp/$1.csr"
}

# issue NAME: store/NAME.cer issued by the CA for a year from now
issue() {
    quiet openssl x509 -engine gost -req -in "tmp/$1.csr" -CA ca/ca.pem -CAkey ca/ca.key \
        -set_serial "0x$(openssl rand -hex 8)" -days 365 \
        -extfile tmp/leaf.ext -outform DER -out "store/$1.cer"
}

# issue_between NAME START END: store/NAME.cer valid only between the two times
issue_between() {
    quiet openssl ca -engine gost -batch -config tmp/ca.cnf -cert ca/ca.pem -keyfile ca/ca.key \
        -in "tmp/$1.csr" -startdate "$2" -enddate "$3" -notext -out "tmp/$1.pem"
    openssl x509 -in "tmp/$1.pem" -outform DER -out "store/$1.cer"
}

key gost256 gost2012_256 A "/C=RU/O=KESTO Test/CN=Тестов Тест Тестович"
issue gost256
key gost512 gost2012_512 A "/C=RU/O=KESTO Test/CN=GOST 2012 512"
issue gost512
key gost2001 gost2001 A "/C=RU/O=KESTO Test/CN=GOST 2001"
issue gost2001
key rsa rsa - "/C=RU/O=KESTO Test/CN=RSA"
issue rsa
key expired gost2012_256 A "/C=RU/O=KESTO Test/CN=Expired"
issue_between expired 20200101000000Z 20210101000000Z
key future gost2012_256 A "/C=RU/O=KESTO Test/CN=Not Yet Valid"
# At least a year ahead, longer than a kept set lives.
year=$(date -u +%Y)
issue_between future "$((year + 2))0101000000Z" "$((year + 3))0101000000Z"
key nokey gost2012_256 A "/C=RU/O=KESTO Test/CN=No Key"
issue nokey
rm store/nokey.key
key emptysubject gost2012_256 A "/"
issue emptysubject

for kind in 256 512 2001; do
    mkdir -p "single-$kind/roots"
    cp "store/gost$kind.cer" "store/gost$kind.key" "single-$kind/"
    cp ca/ca.cer "single-$kind/roots/"
done

# A chain of three: the test CA, an intermediate CA, and a certificate the intermediate issued.
cat >tmp/intermediate.ext <<'EXT'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
mkdir -p chain/roots
quiet openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A \
    -out tmp/intermediate.key
quiet openssl req -engine gost -new -key tmp/intermediate.key \
    -subj "/C=RU/O=KESTO Test/CN=KESTO Test Intermediate CA" -out tmp/intermediate.csr
quiet openssl x509 -engine gost -req -in tmp/intermediate.csr -CA ca/ca.pem -CAkey ca/ca.key \
    -set_serial "0x$(openssl rand -hex 8)" -days 400 -extfile tmp/intermediate.ext \
    -out tmp/intermediate.pem
openssl x509 -in tmp/intermediate.pem -outform DER -out chain/intermediate.cer
key viaintermediate gost2012_256 A "/C=RU/O=KESTO Test/CN=Via Intermediate"
quiet openssl x509 -engine gost -req -in tmp/viaintermediate.csr -CA tmp/intermediate.pem \
    -CAkey tmp/intermediate.key -set_serial "0x$(openssl rand -hex 8)" -days 365 \
    -extfile tmp/leaf.ext -outform DER -out chain/viaintermediate.cer
mv store/viaintermediate.key chain/
cp ca/ca.cer chain/roots/

# Filler certificates for the listing limit: self-signed RSA, never listed.
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out tmp/filler.key
mkdir -p store-512/roots
seq -w 1 512 | xargs -P 4 -I{} openssl req -x509 -new -key tmp/filler.key -subj "/CN=Filler {}" \
    -set_serial 0x{}01 -days 3650 -outform DER -out "tmp/filler-{}.cer" 2>/dev/null
cp store/gost256.cer store/gost256.key store-512/
for i in $(seq -w 1 511); do cp "tmp/filler-$i.cer" "store-512/filler-$i.cer"; done
cp ca/ca.cer store-512/roots/
cp -r store-512 store-513
cp tmp/filler-512.cer store-513/filler-512.cer
rm -rf tmp

chmod -R go-w .
echo "$script_hash" >.complete
rm -rf "$out"
mv "$work" "$out"
chmod 755 "$out"
trap - EXIT
