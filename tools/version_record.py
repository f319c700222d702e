#!/usr/bin/env python3
"""Reads the version record that the build places into a program's ".zorvik_version" ELF section
(layout in platform/os/version_record.h); strings are looked up under the translation the record
names, as the client looks them up:

  version_record.py FileVersion PROGRAM        prints the program's version ("1.0.7.1")
  version_record.py OriginalFilename PROGRAM   prints the program it was built as ("Zorvik.exe")
  version_record.py newer A B                  succeeds when version A is newer than version B

A program without the record, or a record without the string, prints nothing and fails."""

import re
import struct
import sys

SECTION = b".zorvik_version"
MAGIC = b"ZVKVERS1"
FIXED_SIZE = 13 * 4


def _section(data):
    """The bytes of the version section of an ELF file, or None."""
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
        header = order + "IIQQQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x2E)
        header = order + "IIIIII"
    if shoff == 0 or shoff + shnum * shentsize > len(data) or shstrndx >= shnum:
        return None
    sections = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx][4]
    for name, _, _, _, offset, size in sections:
        if data[names + name:data.index(b"\0", names + name)] == SECTION:
            return data[offset:offset + size]
    return None


def strings(path):
    """The entries of the program's record, key -> bytes, and its translation ("080403A8")."""
    with open(path, "rb") as f:
        record = _section(f.read())
    if not record or record[:8] != MAGIC:
        return {}, ""
    length, count = struct.unpack_from("<II", record, 8)
    entries, at = {}, 16 + FIXED_SIZE
    for _ in range(count):
        key_size, value_size = struct.unpack_from("<HH", record, at)
        key = record[at + 4:at + 4 + key_size - 1].decode("latin-1").lower()
        entries[key] = record[at + 4 + key_size:at + 4 + key_size + value_size]
        at += (4 + key_size + value_size + 3) & ~3
        if at > length:
            return {}, ""
    translation = entries.get("\\varfileinfo\\translation", b"")
    if len(translation) >= 4:
        language, code_page = struct.unpack_from("<HH", translation)
        translation = "%04X%04X" % (language, code_page)
    else:
        translation = ""
    return entries, translation


def string(path, name):
    """A string of the program's record ("FileVersion", "OriginalFilename"), or None."""
    entries, translation = strings(path)
    value = entries.get(("\\stringfileinfo\\%s\\%s" % (translation, name)).lower())
    return None if value is None else value.split(b"\0", 1)[0].decode("utf-8")


def newer(a, b):
    """Whether version a is newer than version b, number by number (missing numbers count as 0);
    None when either is no version."""
    if not all(re.fullmatch(r"\d+(\.\d+)*", v or "") for v in (a, b)):
        return None
    x, y = [int(n) for n in a.split(".")], [int(n) for n in b.split(".")]
    width = max(len(x), len(y))
    return x + [0] * (width - len(x)) > y + [0] * (width - len(y))


def main(argv):
    if len(argv) == 3 and argv[0] == "newer":
        return 0 if newer(argv[1], argv[2]) else 1
    if len(argv) != 2 or argv[0] not in ("FileVersion", "OriginalFilename"):
        sys.stderr.write(__doc__)
        return 2
    value = string(argv[1], argv[0])
    if not value:
        return 1
    print(value)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
