#!/bin/sh
# Makes, in DIR, a certificate authority of the tests' own (ca.pem, ca.key) and server
# certificates it signed (<name>.pem, <name>.key): "good" names SUBJECT_ALT_NAME and is valid now,
# "other-name" names another host, "expired" names SUBJECT_ALT_NAME and ended in 2020.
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
commonName = supplied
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
