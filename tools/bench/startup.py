#!/usr/bin/env python3
"""Start-up of Zorvik.exe against its floor, a bare Qt WebEngine view (zorvik-floor, built with the
project) that loads the same welcome page from the same host. The two start in turns, one warm-up
round first, then N measured rounds. Per program:

- start to welcome request: from starting the program to the welcome page request reaching the
  service host (the host's log time);
- tree PSS: the summed PSS of the program's whole process tree (the Qt WebEngine processes
  included) while the page shows, the mean of the samples of the last second of the settle time
  after the request; and the peak over the whole run;
- tree resident: the tree's resident memory at the end of the settle time with every physical
  page counted once; unlike PSS it stays put when other programs on the machine map the same
  libraries (needs root);
- processes: how many processes the tree holds while the page shows.

Then, for Zorvik.exe, the sign-in: the demo password is typed into the login window at a person's
pace and the time from pressing Enter to the system page request is taken.

  python3 tools/bench/startup.py [--runs N] [--build DIR] [--settle S] [--password TEXT] [--wm WM]

Runs on $DISPLAY, or on a private Xvfb with a window manager (openbox unless --wm says otherwise)
when none is set. Under a window manager the password is typed into whatever window is active, and
the run stops when the login window is not the active one. Needs 127.0.0.1:8765 free: run it in a
network namespace of its own when other programs may use the port
(unshare -rn sh -c 'ip link set lo up; python3 tools/bench/startup.py')."""

import argparse
import os
import statistics
import tempfile
import time

import bench_support as b


def measure(host, install, start, window, settle):
    before = len(host.times("GET", b.WELCOME))
    started = time.time()
    process = start()
    sampler = b.MemorySampler(process.pid, keep=True)
    sampler.start()
    arrived = host.wait_for("GET", b.WELCOME, before + 1)
    found = b.find_window(window, process.pid)
    time.sleep(max(0.0, arrived + settle - time.time()))
    sampler.stop()
    resident = b.tree_resident_kib(process.pid) / 1024
    shown = [s for s in sampler.history if s[0] >= arrived + settle - 1.0]
    result = {
        "start": arrived - started,
        "pss": statistics.mean(s[1] for s in shown) / 1024,
        "peak": sampler.tree_peak / 1024,
        "own": statistics.mean(s[2] for s in shown) / 1024,
        "procs": max(s[3] for s in shown),
        "resident": resident,
    }
    return process, found, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default="")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds after the welcome request until the page is taken as shown")
    parser.add_argument("--password", default="demo123", help="the password of the build's Setting.db")
    parser.add_argument("--wm", default="openbox", choices=("openbox", "mutter", "none"),
                        help="window manager of the private display (none: a bare Xvfb)")
    args = parser.parse_args()
    build = b.build_dir(args.build)
    floor = build / "tools" / "bench" / "zorvik-floor"
    if not floor.exists():
        raise SystemExit("%s is missing: build the target zorvik-floor" % floor)
    b.adopt_orphans()

    figures = {"floor": [], "zorvik": []}
    signin = []
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch, b.Display(args.wm) as display:
        host = b.Host(scratch)
        welcome = "http://127.0.0.1:%d%s" % (b.PORT, b.WELCOME)
        # One user per program: what a start leaves in the home stays for the next run.
        installs = {name: b.Installation(build, scratch, name) for name in ("floor", "zorvik")}
        for install in installs.values():
            (install.root / "home" / "Desktop").mkdir()
        try:
            for run in range(args.runs + 1):
                label = "warm-up" if run == 0 else "run %d" % run
                for name, install in installs.items():
                    try:
                        if name == "floor":
                            process, _, result = measure(
                                host, install, lambda: install.start([str(floor), welcome]),
                                "^zorvik-floor$", args.settle)
                        else:
                            process, login, result = measure(
                                host, install, install.start_client, "^欢迎使用", args.settle)
                            result["signin"] = b.sign_in(host, login, args.password, display.wm_running())
                    finally:
                        install.end()
                    process.wait()
                    line = ("%s %-6s: welcome request after %.3f s, tree PSS %.0f MiB (peak %.0f, own %.0f), "
                            "resident %.0f MiB, %d processes" % (label, name, result["start"], result["pss"],
                                                                 result["peak"], result["own"], result["resident"],
                                                                 result["procs"]))
                    if "signin" in result:
                        line += ", sign-in %.0f ms" % (result["signin"] * 1000)
                    print(line, flush=True)
                    if run > 0:
                        figures[name].append(result)
                        if "signin" in result:
                            signin.append(result["signin"])
        finally:
            host.stop()
            b.reap()

    def median(name, key):
        return statistics.median(r[key] for r in figures[name])

    print("load average at the start: %.2f, at the end: %.2f" % (load, os.getloadavg()[0]))
    print("%-32s %12s %12s %7s" % ("", "floor", "Zorvik.exe", "ratio"))
    for key, title, unit, scale, digits in (("start", "start to welcome request", "ms", 1000, 0),
                                            ("pss", "tree PSS while the page shows", "MiB", 1, 0),
                                            ("peak", "peak tree PSS", "MiB", 1, 0),
                                            ("own", "PSS of the program's process", "MiB", 1, 0),
                                            ("resident", "tree resident, pages once", "MiB", 1, 0),
                                            ("procs", "processes", "", 1, 0)):
        floor_value, zorvik_value = median("floor", key), median("zorvik", key)
        print("%-32s %9.*f %-3s%9.*f %-3s %6.2fx" % (title, digits, floor_value * scale, unit, digits,
                                                     zorvik_value * scale, unit, zorvik_value / floor_value))
    print("sign-in (Enter to system page request):", b.summary([s * 1000 for s in signin], "ms", 0))
    print("medians of %d runs after a warm-up, programs started in turns" % args.runs)


if __name__ == "__main__":
    main()
