#!/usr/bin/env bash
# Fills an update directory for the demo service host from a built program directory:
#   make-update.sh BIN_DIR SECRET_KEY UPDATE_DIR [VERSION]
# BIN_DIR holds Zorvik.exe and Zorvikpatch.exe; SECRET_KEY is a minisign secret key (the build's
# demo key is <build>/demo-keys/zorvik.key); VERSION defaults to the build's ZORVIK_FILE_VERSION
# when BIN_DIR is <build>/bin.
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
bin=$1 key=$2 out=$3 version=${4:-}
if [ -z "$version" ] && [ -f "$bin/../CMakeCache.txt" ]; then
  version=$(sed -n 's/^ZORVIK_FILE_VERSION:[A-Z]*=//p' "$bin/../CMakeCache.txt")
fi
[ -n "$version" ] || { echo "make-update.sh: no version given and none found in the build" >&2; exit 2; }
for f in Zorvik.exe Zorvikpatch.exe; do
  [ -f "$bin/$f" ] || { echo "make-update.sh: $bin/$f is missing" >&2; exit 1; }
done
[ -f "$key" ] || { echo "make-update.sh: no secret key at $key" >&2; exit 1; }

mkdir -p "$out"
staging=$(mktemp -d "$out/.staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp "$bin/Zorvik.exe" "$staging/ZorvikUP.zip"
cp "$bin/Zorvikpatch.exe" "$staging/ZorvikpatchUP.zip"
for f in ZorvikUP.zip ZorvikpatchUP.zip; do
  # The default trusted comment names the file ("file:ZorvikUP.zip"), which the client requires.
  minisign -S -s "$key" -m "$staging/$f" >/dev/null
done
printf '%s\n' "$version" >"$staging/version"
# The version goes last, so the host never offers a version whose files are not all in place.
rm -f "$out/version"
for f in ZorvikUP.zip ZorvikUP.zip.minisig ZorvikpatchUP.zip ZorvikpatchUP.zip.minisig version; do
  mv -f "$staging/$f" "$out/$f"
done
echo "update directory $out offers version $version"
