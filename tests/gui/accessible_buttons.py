#!/usr/bin/env python3
"""Prints the names of the push buttons of a program's alert window, one a line, as a screen
reader reads them from the accessibility bus. Usage: accessible_buttons.py PID"""
import sys
import time

import pyatspi


def buttons(node):
    for child in node:
        if child is None:
            continue
        if child.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            yield child.name
        yield from buttons(child)


def alert_of(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            for window in app:
                if window is not None and window.getRoleName() == "alert":
                    return window
    return None


def main():
    pid = int(sys.argv[1])
    # The bridge announces a window shortly after it is shown.
    for _ in range(100):
        alert = alert_of(pid)
        if alert is not None:
            print("\n".join(buttons(alert)))
            return 0
        time.sleep(0.1)
    seen = ["%s(%s): %s" % (app.name, app.get_process_id(), [w.getRoleName() for w in app if w is not None])
            for app in pyatspi.Registry.getDesktop(0) if app is not None]
    print("no alert of process %d on the accessibility bus; there are %s" % (pid, seen), file=sys.stderr)
    return 1


sys.exit(main())
