#!/usr/bin/env python3
"""A pop-up whose frame goes to a new address every few milliseconds, each with "formsize=W|H":
the memory of the client's process tree, process by process, and of the X server, while it runs.

Three pages, each in a client of its own (signed in; the demo host's system page opens the pop-up):
- alternating: the sizes take turns (800|600, then 900|700, ...), so every command resizes;
- constant: every command asks for the size the pop-up already has;
- none: the same navigations without "formsize=".

For each it prints, when the storm starts and every --report seconds after it, the summed PSS of
the tree (Zorvik.exe and its Qt WebEngine processes) and the private memory (pages no other
process maps, which other programs on the machine do not change) of each kind of process in it
and of the X server (the private Xvfb only); the growth of Zorvik.exe's private memory per minute
over the run's second half; the navigations that reached the host and the resizes the pop-up's
X window went through (from xev on it).

  python3 tools/bench/resize.py [--seconds S] [--every MS] [--pages alternating,constant,none]
                                [--build DIR] [--wm WM]

Runs on a private Xvfb with a window manager (openbox unless --wm says otherwise) for each page.
Needs 127.0.0.1:8765 free: run it in a network namespace of its own when other programs may use
the port (unshare -n sh -c 'ip link set lo up; python3 tools/bench/resize.py')."""

import argparse
import os
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import bench_support as b

PAGES = {"alternating": "800|600,900|700", "constant": "800|600", "none": ""}
FRAME = "/brevmontvip/system/sized.asp"


def kind(pid, client):
    if pid == client:
        return "Zorvik.exe"
    try:
        cmdline = Path("/proc", str(pid), "cmdline").read_bytes().split(b"\0")
    except OSError:
        return "gone"
    for arg in cmdline:
        if arg.startswith(b"--type="):
            return arg[7:].decode()
    return Path(cmdline[0].decode(errors="replace")).name


def private_kib(pid):
    """Pages of pid that no other process maps (KiB): unlike PSS, the same whatever else runs."""
    try:
        lines = Path("/proc", str(pid), "smaps_rollup").read_text().splitlines()
    except OSError:
        return 0
    return sum(int(line.split()[1]) for line in lines if line.startswith(("Private_Clean:", "Private_Dirty:")))


def by_kind(client, xserver):
    """MiB of private memory per kind of process in the client's tree, and of the X server, with the
    tree's summed PSS as "tree"."""
    figures = {}
    tree = 0
    for pid in b.descendants(client):
        name = kind(pid, client)
        figures[name] = figures.get(name, 0) + private_kib(pid) / 1024
        tree += b.pss_kib(pid) / 1024
    figures["tree"] = tree
    if xserver:
        figures["Xvfb"] = private_kib(xserver) / 1024
    return figures


class ConfigureCounter(threading.Thread):
    """Counts the ConfigureNotify events of one X window whose size differs from the one before
    (xev -id W -event structure), i.e. the resizes the window really went through."""

    def __init__(self, window):
        super().__init__(daemon=True)
        self.process = subprocess.Popen(["xev", "-id", str(window), "-event", "structure"],
                                        stdout=subprocess.PIPE, text=True)
        self.resizes, self.size = 0, None

    def run(self):
        for line in self.process.stdout:
            match = re.search(r"width (\d+), height (\d+)", line)
            if match and "ConfigureNotify" not in line:
                size = match.groups()
                if size != self.size and self.size is not None:
                    self.resizes += 1
                self.size = size

    def stop(self):
        self.process.terminate()
        self.process.wait()


def one_page(build, scratch, name, sizes, args):
    address = "resizer.asp?sizes=%s&every=%d" % (sizes, args.every)
    with b.Display(args.wm) as display:
        host = b.Host(scratch, extra=["--system-opens", address])
        install = b.Installation(build, scratch, name)
        try:
            client = install.start_client()
            host.wait_for("GET", b.WELCOME)
            login = b.find_window("^欢迎使用", client.pid)
            time.sleep(2.0)  # the welcome page paints
            b.sign_in(host, login, args.password, display.wm_running())
            popup = b.find_window("^尺寸", client.pid)
            counter = ConfigureCounter(popup)
            counter.start()
            started = host.wait_for("GET", FRAME)
            xserver = display.process.pid if display.process else None
            rows = [(0.0, by_kind(client.pid, xserver))]
            next_report = args.report
            while next_report <= args.seconds:
                time.sleep(max(0.0, started + next_report - time.time()))
                rows.append((next_report, by_kind(client.pid, xserver)))
                next_report += args.report
            navigations = len(host.times("GET", FRAME))
            geometry = b.xdotool("getwindowgeometry", popup).stdout.split("Geometry:")[-1].strip()
            counter.stop()
            counter.join(5)
            if client.poll() is not None:
                raise SystemExit("%s: the client ended (%s) during the run" % (name, client.returncode))
            return {"rows": rows, "navigations": navigations, "resizes": counter.resizes, "geometry": geometry,
                    "seconds": time.time() - started}
        finally:
            install.end()
            host.stop()
            b.reap()


def report(name, result, args):
    rows = result["rows"]
    kinds = [k for k in rows[-1][1] if k != "tree"]
    kinds.sort(key=lambda k: (k == "Xvfb", k != "Zorvik.exe", k))
    print("%s: %d navigations in %.0f s (%.0f/s), %d resizes of the pop-up's X window, its last geometry %s"
          % (name, result["navigations"], result["seconds"], result["navigations"] / result["seconds"],
             result["resizes"], result["geometry"]))
    print("  %6s %8s" % ("s", "tree PSS") + "".join(" %10s" % k[:10] for k in kinds) + "  (private MiB)")
    for at, figures in rows:
        print("  %6.0f %8.0f" % (at, figures["tree"]) + "".join(" %10.0f" % figures.get(k, 0) for k in kinds))
    half = [row for row in rows if row[0] >= args.seconds / 2]
    if len(half) >= 2:
        (t0, f0), (t1, f1) = half[0], half[-1]
        print("  Zorvik.exe's private memory over the second half: %+.0f MiB/min"
              % ((f1["Zorvik.exe"] - f0["Zorvik.exe"]) / (t1 - t0) * 60))
    print("  Zorvik.exe's private memory: %.0f MiB at the start, %.0f MiB after %.0f s; tree PSS %.0f -> %.0f MiB"
          % (rows[0][1]["Zorvik.exe"], rows[-1][1]["Zorvik.exe"], rows[-1][0], rows[0][1]["tree"], rows[-1][1]["tree"]),
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--every", type=int, default=10, help="milliseconds between the frame's navigations")
    parser.add_argument("--report", type=float, default=15, help="seconds between memory readings")
    parser.add_argument("--pages", default="alternating,constant,none")
    parser.add_argument("--build", default="")
    parser.add_argument("--password", default="demo123", help="the password of the build's Setting.db")
    parser.add_argument("--wm", default="openbox", choices=("openbox", "mutter", "none"))
    args = parser.parse_args()
    pages = args.pages.split(",")
    unknown = [p for p in pages if p not in PAGES]
    if unknown:
        parser.error("unknown page %s (known: %s)" % (", ".join(unknown), ", ".join(PAGES)))
    if os.environ.get("DISPLAY"):
        parser.error("runs on private displays only: unset DISPLAY")
    build = b.build_dir(args.build)
    b.adopt_orphans()
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch:
        for name in pages:
            report(name, one_page(build, scratch, name, PAGES[name], args), args)
    print("load average at the start: %.2f, at the end: %.2f" % (load, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
