#!/usr/bin/env python3
"""Lists the tests of the last CTest run that were skipped, each with its reason.

    list_skipped_tests.py <build dir>/Testing/Temporary/LastTest.log

Exits 1 when a test was skipped for something the test command itself provides (a package that
tools/install-deps.sh installs, the desktop that tools/test.sh starts): on such a machine that skip
hides a fault, it is no reason.
"""

import re
import sys

BLOCK_START = re.compile(r"^\d+/\d+ Testing: (.*)$")
SUITE_SKIPPED = re.compile(r"^Suite skipped: (.*)$")
GTEST_SKIP_MESSAGE = re.compile(r"^.*:\d+: Skipped$")
PROVIDED_BY_THE_TEST_COMMAND = re.compile(r"install-deps\.sh|tools/test\.sh|not installed")


def skipped_tests(log_lines):
    """(test name, reason) for each skipped test, in the order of the log."""
    name, reason, skipped, after_message = None, "", False, False
    for line in log_lines + ["0/0 Testing: "]:
        start = BLOCK_START.match(line)
        if start:
            if name and skipped:
                yield name, reason or "no reason given"
            name, reason, skipped, after_message = start.group(1).split("  #")[0], "", False, False
            continue
        if after_message:
            after_message = False
            reason = reason or line.strip()
        suite = SUITE_SKIPPED.match(line)
        if suite:
            skipped, reason = True, suite.group(1)
        elif GTEST_SKIP_MESSAGE.match(line):
            after_message = True
        elif line.startswith("Skip regular expression found in output"):
            skipped = True


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except OSError as error:
        print(f"No test log to read: {error}", file=sys.stderr)
        return 1
    skipped = list(skipped_tests(lines))
    hidden = [(name, reason) for name, reason in skipped if PROVIDED_BY_THE_TEST_COMMAND.search(reason)]
    print(f"\nSkipped tests: {len(skipped)}")
    for name, reason in skipped:
        print(f"  {name}: {reason}")
    if hidden:
        print("\nThese were skipped for something the test command installs or starts itself:", file=sys.stderr)
        for name, reason in hidden:
            print(f"  {name}: {reason}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
