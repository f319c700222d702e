"""Fails when the client, the updater or the launcher include a system header: their system calls belong to the
platform layer (platform/os)."""
import pathlib
import re
import sys

# Headers of the operating system and the C library beyond the language's own.
SYSTEM_HEADER = re.compile(
    r'^\s*#\s*include\s*<('
    r'[a-z0-9_]+\.h'                                   # unistd.h, fcntl.h, elf.h, ...
    r'|(sys|linux|net|netinet|arpa|asm|bits|xcb|X11)/[^>]+'
    r'|cerrno|csignal|ctime|cstdio'
    r')>')
ALLOWED = {'sodium.h'}  # a library, not the system

root = pathlib.Path(sys.argv[1])
found = []
for folder in ('client', 'updater', 'launcher'):
    for path in sorted((root / folder).rglob('*')):
        if path.suffix not in ('.cpp', '.h', '.in'):
            continue
        for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
            match = SYSTEM_HEADER.match(line)
            if match and match.group(1) not in ALLOWED:
                found.append(f'{path.relative_to(root)}:{number}: {line.strip()}')
if found:
    print('system headers outside the platform layer:\n' + '\n'.join(found))
    sys.exit(1)
print('client/, updater/ and launcher/ include no system headers')
