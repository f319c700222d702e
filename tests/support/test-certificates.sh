#!/bin/sh
# Makes, in DIR, a certificate authority of the tests' own (ca.pem, ca.key) and server
# certificates it signed (<name>.pem, <name>.key): "good" names SUBJECT_ALT_NAME and is valid now,
# "other-name" names another host, "expired" names SUBJECT_ALT_NAME and ended in 2020. The others
# are valid for the host and verified by OpenSSL, but refused by the browser (Chromium):
# "common-name-only" names the (first) host in its common name and has no subjectAltName;
# "ca-without-cert-sign" says CA:TRUE with a key usage that lacks keyCertSign;
# "cert-sign-without-ca" says CA:FALSE with keyCertSign; "no-server-auth" has an extended key usage
# of server gated crypto only; "empty-subject" has no subject and a subjectAltName not marked
# critical; "p521-key" has an EC key on P-521; "ed25519-key" an Ed25519 key.
# Usage: test-certificates.sh DIR SUBJECT_ALT_NAME (e.g. IP:10.77.2.2)
set -eu
dir=$1
san=$2
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Zorvik Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
mkdir -p ca-db
: > ca-db/index.txt
echo 01 > ca-db/serial
cat > ca.cnf <<CONFIG
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = optional
CONFIG
# sign NAME SAN [START END]
sign() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" \
    -addext "subjectAltName=$2" -addext "basicConstraints=CA:FALSE" -addext "extendedKeyUsage=serverAuth" 2>/dev/null
  if [ $# -gt 2 ]; then
    openssl ca -batch -config ca.cnf -startdate "$3" -enddate "$4" -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -days 30 -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
  fi
}
sign good "$san"
sign other-name "DNS:another.example"
sign expired "$san" 20200101000000Z 20200201000000Z
# issue NAME KEY SUBJECT EXTENSIONS: valid now, with the extensions given as lines of a file
issue() {
  printf '%b\n' "$4" > "$1.ext"
  # shellcheck disable=SC2086 # KEY is the words of -newkey
  openssl req -newkey $2 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -sha256 -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
server="subjectAltName=$san\nextendedKeyUsage=serverAuth"
host=${san#*:}
issue common-name-only rsa:2048 "/CN=${host%%,*}" "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth"
issue ca-without-cert-sign rsa:2048 /CN=ca-without-cert-sign "basicConstraints=CA:TRUE\nkeyUsage=digitalSignature,keyEncipherment\n$server"
issue cert-sign-without-ca rsa:2048 /CN=cert-sign-without-ca "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment,keyCertSign\n$server"
issue no-server-auth rsa:2048 /CN=no-server-auth "basicConstraints=CA:FALSE\nsubjectAltName=$san\nextendedKeyUsage=msSGC"
issue empty-subject rsa:2048 / "basicConstraints=CA:FALSE\n$server"
issue p521-key "ec -pkeyopt ec_paramgen_curve:P-521" /CN=p521-key "basicConstraints=CA:FALSE\n$server"
issue ed25519-key ed25519 /CN=ed25519-key "basicConstraints=CA:FALSE\n$server"
