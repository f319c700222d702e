#!/usr/bin/env bash
# Fills an update directory for the demo service host from a built program directory:
#   make-update.sh BIN_DIR SECRET_KEY UPDATE_DIR [INSTALLED_VERSION]
# BIN_DIR holds Zorvik.exe and Zorvikpatch.exe, each with the version record that names it as that
# program; the update offers the version in Zorvik.exe's record. SECRET_KEY is a minisign secret
# key (the build's demo key is <build>/demo-keys/zorvik.key). A client that is not newer than
# INSTALLED_VERSION is refused, as clients of that version would refuse it; INSTALLED_VERSION
# defaults to the build's ZORVIK_FILE_VERSION when BIN_DIR is a folder of a build (<build>/next).
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
bin=$1 key=$2 out=$3 installed=${4:-}
if [ -z "$installed" ] && [ -f "$bin/../CMakeCache.txt" ]; then
  installed=$(sed -n 's/^ZORVIK_FILE_VERSION:[A-Z]*=//p' "$bin/../CMakeCache.txt")
fi
for f in Zorvik.exe Zorvikpatch.exe; do
  [ -f "$bin/$f" ] || { echo "make-update.sh: $bin/$f is missing" >&2; exit 1; }
done
[ -f "$key" ] || { echo "make-update.sh: no secret key at $key" >&2; exit 1; }

# Clients take each file only as the program it is published as, and only a newer client.
records="$(dirname "$0")/version_record.py"
for f in Zorvik.exe Zorvikpatch.exe; do
  named=$(python3 "$records" OriginalFilename "$bin/$f") || named=""
  if [ "$named" != "$f" ]; then
    what="is built as $named"
    [ -n "$named" ] || what="names no program in its version record"
    echo "make-update.sh: $bin/$f $what; clients would refuse it" >&2
    exit 1
  fi
done
version=$(python3 "$records" FileVersion "$bin/Zorvik.exe") || version=""
if [ -z "$version" ]; then
  echo "make-update.sh: $bin/Zorvik.exe carries no version; clients would refuse it" >&2
  exit 1
fi
if [ -n "$installed" ] && ! python3 "$records" newer "$version" "$installed"; then
  echo "make-update.sh: $bin/Zorvik.exe is version $version, not newer than $installed; clients of $installed would refuse it" >&2
  exit 1
fi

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
