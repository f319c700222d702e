#!/usr/bin/env python3
"""Runs one test program that CTest sees as a single test, and tells CTest what it really did.

A Qt Test or GoogleTest program whose every test skipped itself exits 0; CTest would count it as
passed. Here it ends with SKIPPED_EXIT_CODE (the test's SKIP_RETURN_CODE) after the line
"Suite skipped: <reason>", which tools/list_skipped_tests.py reports. A run in which no test ran
at all (a filter that names a renamed test) fails.

    run_suite.py PROGRAM [ARGUMENTS...]
"""

import re
import subprocess
import sys

SKIPPED_EXIT_CODE = 77

# Qt Test: "PASS   : Class::function(row)", "SKIP   : Class::function(row) reason".
QT_RESULT = re.compile(r"^(PASS|FAIL!|XFAIL|XPASS|SKIP|BPASS|BFAIL|BXPASS|BXFAIL)\s*: \S+?::(\w+)\((.*?)\)\s?(.*)$")
QT_FIXTURE_FUNCTIONS = {"initTestCase", "cleanupTestCase"}
# GoogleTest: "[       OK ] Suite.Name (3 ms)", "[  SKIPPED ] Suite.Name (0 ms)"; a skip's
# message comes on the lines after "file:line: Skipped".
GTEST_RESULT = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$")
GTEST_SKIP_MESSAGE = re.compile(r"^.*:\d+: Skipped$")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    process = subprocess.Popen(argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ran = skipped = 0
    reason = ""
    reading_gtest_message = False
    for raw in process.stdout:
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if reading_gtest_message:
            reading_gtest_message = False
            reason = reason or line.strip()
        qt = QT_RESULT.match(line)
        if qt:
            verdict, function, _, text = qt.groups()
            if verdict == "SKIP":
                skipped += 1
                reason = reason or text.strip()
            elif function not in QT_FIXTURE_FUNCTIONS:
                ran += 1
            continue
        gtest = GTEST_RESULT.match(line)
        if gtest:
            if gtest.group(1) == "SKIPPED":
                skipped += 1
            else:
                ran += 1
            continue
        if GTEST_SKIP_MESSAGE.match(line):
            reading_gtest_message = True
    code = process.wait()
    if code != 0:
        return code if code > 0 else 128 - code
    if ran == 0 and skipped > 0:
        print(f"Suite skipped: {reason or 'no reason given'}", flush=True)
        return SKIPPED_EXIT_CODE
    if ran == 0:
        print("No test ran: the program's filter or table names no test", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
