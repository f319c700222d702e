#!/usr/bin/env python3
"""A whole update with the real programs, in three settings side by side:
- hand-over: the time from the update-needed command (the service host's answer to the update
  check) to the welcome page request of the new client that Zorvikpatch.exe installed and started;
- memory: the growth of Zorvik.exe's PSS during the update over its state before the check, for
  offered clients padded to each size of --sizes (MiB);
- stall: the longest time the client's event loop leaves the window manager's ping unanswered
  while a client of --stall-mib MiB arrives at --rate-kib KiB/s.
The offered client is the build's next client (build/next/Zorvik.exe, one version on) with padding
appended, signed with the build's demo key, so the update completes.

  python3 tools/bench/update.py [--runs N] [--sizes 50,500] [--stall-mib 25] [--rate-kib 5120] [--build DIR]

Runs on $DISPLAY, or on a private Xvfb when none is set. Needs 127.0.0.1:8765 free."""

import argparse
import os
import re
import threading
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import bench_support as b

CHECK = "/brevmontvip/system/chkupdate.asp"
NEEDED = "/brevmontvip/system/chkvipclient.asp"
CLIENT = "/brevmontvip/appupdate/ZorvikUP.zip"
CLIENT_SIGNATURE = CLIENT + ".minisig"
UPDATER = "/brevmontvip/appupdate/ZorvikpatchUP.zip"
UPDATER_SIGNATURE = UPDATER + ".minisig"


def build_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^ZORVIK_FILE_VERSION:\w+=(.*)$", cache, re.M).group(1).strip()


def make_update(build, scratch, padding):
    offered = Path(scratch) / ("offered-bin-%d" % padding)
    offered.mkdir()
    client = (build / "next" / "Zorvik.exe").read_bytes()
    # Bytes after the end of an ELF file are never loaded: the padded client still runs.
    (offered / "Zorvik.exe").write_bytes(client + bytes(i % 251 for i in range(256)) * (padding // 256))
    (offered / "Zorvik.exe").chmod(0o755)
    shutil.copy2(build / "bin" / "Zorvikpatch.exe", offered / "Zorvikpatch.exe")
    update = Path(scratch) / ("update-%d" % padding)
    subprocess.run(["bash", str(b.ROOT / "tools" / "make-update.sh"), str(offered),
                    str(build / "demo-keys" / "zorvik.key"), str(update), build_version(build)],
                   check=True, stdout=subprocess.DEVNULL)
    return update, (update / "ZorvikUP.zip").stat().st_size


class HandoverWatch(threading.Thread):
    """Notes when the programs of one installation start and end: the start times of the updater
    and of the new client (from /proc, to the kernel's tick), the old client's exit, and when
    Zorvik.exe was replaced (to the poll)."""

    def __init__(self, install, old_client):
        super().__init__(daemon=True)
        self.install, self.old = install, old_client
        self.started = {}  # program name -> wall-clock start of its first process
        self.exited = self.replaced = None
        self.stopping = threading.Event()
        # Start times count the boot clock's ticks.
        self.boot, self.tick = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME), os.sysconf("SC_CLK_TCK")
        self.seen = set(int(e) for e in os.listdir("/proc") if e.isdigit())

    def run(self):
        program = str(self.install.program)
        installed = self.install.program / "Zorvik.exe"
        inode = installed.stat().st_ino
        while not self.stopping.is_set():
            now = time.time()
            if self.exited is None and self.old.poll() is not None:
                self.exited = now
            if self.replaced is None:
                try:
                    if installed.stat().st_ino != inode:
                        self.replaced = now
                except OSError:
                    pass
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) in self.seen:
                    continue
                try:
                    argv0 = Path("/proc", entry, "cmdline").read_bytes().split(b"\0")[0].decode()
                    stat = Path("/proc", entry, "stat").read_text()
                except (OSError, UnicodeDecodeError):
                    continue
                name = Path(argv0).name
                if not argv0.startswith(program) or name not in ("Zorvik.exe", "Zorvikpatch.exe"):
                    continue
                start = self.boot + int(stat[stat.rindex(")") + 2:].split()[19]) / self.tick
                # A process forked by a program runs under that program's name until it starts
                # another: the new client is the first Zorvik.exe that starts after the updater,
                # and a copy of the updater is looked at again, as it may become the new client.
                if name == "Zorvikpatch.exe" and name in self.started:
                    continue
                if name == "Zorvikpatch.exe" or "Zorvikpatch.exe" in self.started:
                    self.seen.add(int(entry))
                    self.started.setdefault(name, start)
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.join()



def one_update(build, scratch, host, update, watch_stall):
    """One update from a click on "检查更新" to the new client's welcome page request."""
    install = b.Installation(build, scratch)
    try:
        welcomes = len(host.times("GET", b.WELCOME))
        checks = len(host.times("POST", CHECK))
        clients = len(host.times("GET", CLIENT, exact=True))
        client = install.start_client()
        watch = HandoverWatch(install, client)
        watch.start()
        host.wait_for("GET", b.WELCOME, welcomes + 1)
        login = b.find_window("^欢迎使用", client.pid)
        time.sleep(1.0)  # the welcome page paints
        baseline = b.pss_kib(client.pid)
        sampler = b.MemorySampler(client.pid, interval=0.02, keep=True)
        sampler.start()
        pings = b.PingMonitor(login) if watch_stall else None
        if pings:
            pings.start()
        # "检查更新" sits at (312, 12), 81 x 22, in the bottom panel at y = 431.
        b.xdotool("mousemove", "--window", login, "--sync", "352", "454", "click", "1")
        check = host.wait_for("POST", CHECK, checks + 1)
        command = host.wait_for("GET", NEEDED, checks + 1)
        first_byte = host.wait_for("GET", CLIENT, clients + 1, exact=True, timeout=600)
        body_done = host.wait_for("GET", UPDATER_SIGNATURE, clients + 1, exact=True, timeout=600)
        updater_asked = host.wait_for("GET", UPDATER, clients + 1, exact=True, timeout=600)
        if pings:
            pings.stop()
        client.wait(timeout=300)
        sampler.stop()
        new_welcome = host.wait_for("GET", b.WELCOME, welcomes + 2, timeout=300)
        watch.stop()
        if (install.program / "Zorvik.exe").read_bytes() != (update / "ZorvikUP.zip").read_bytes():
            raise SystemExit("the offered client was not installed")
        # Where the hand-over goes, each step from the end of the one before.
        updater_start = watch.started.get("Zorvikpatch.exe", float("nan"))
        replaced = watch.replaced or float("nan")
        new_start = watch.started.get("Zorvik.exe", float("nan"))
        steps = [("check to command", command - check),
                 ("command to client request", first_byte - command),
                 ("client download and checks", updater_asked - first_byte),
                 ("updater download, placing, start", updater_start - updater_asked),
                 ("updater to replacement", replaced - updater_start),
                 ("replacement to new client", new_start - replaced),
                 ("new client to welcome", new_welcome - new_start)]
        return {"handover": new_welcome - command, "from_check": new_welcome - check, "transfer": body_done - first_byte, "steps": steps,
                "exit": watch.exited - updater_start if watch.exited else float("nan"),
                "baseline": baseline / 1024, "peak": sampler.root_peak / 1024,
                "growth": (sampler.root_peak - baseline) / 1024, "tree": sampler.tree_peak / 1024,
                "download_growth": sampler.growth_between(first_byte, body_done) / 1024,
                "stall": pings.longest_gap(first_byte, body_done) * 1000 if pings else None}
    finally:
        install.end()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="50,500", help="padding of the offered client, MiB, comma-separated")
    parser.add_argument("--stall-mib", type=int, default=25)
    parser.add_argument("--rate-kib", type=int, default=5120)
    parser.add_argument("--build", default="")
    args = parser.parse_args()
    build = b.build_dir(args.build)
    b.adopt_orphans()
    settings = [(int(size), 0) for size in args.sizes.split(",") if size] + [(args.stall_mib, args.rate_kib)]
    results = []

    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch, b.Display():
        for padding, rate in settings:
            update, size = make_update(build, scratch, padding << 20)
            host = b.Host(scratch, update, rate)
            runs = []
            try:
                for run in range(1, args.runs + 1):
                    r = one_update(build, scratch, host, update, watch_stall=bool(rate))
                    runs.append(r)
                    print("%.1f MiB%s run %d: command -> new client's welcome request %.3f s (%.3f s from the check; client download %.3f s); "
                          "Zorvik.exe PSS %.0f -> peak %.0f MiB (growth %.0f MiB, %.0f MiB during the download); tree peak %.0f MiB%s"
                          % (size / 2**20, " at %d KiB/s" % rate if rate else "", run, r["handover"], r["from_check"], r["transfer"],
                             r["baseline"], r["peak"], r["growth"], r["download_growth"], r["tree"],
                             "; longest unanswered ping %.0f ms" % r["stall"] if rate else ""), flush=True)
                    print("  " + "; ".join("%s %.3f s" % step for step in r["steps"])
                          + "; old client ended %.3f s after the updater started" % r["exit"], flush=True)
            finally:
                host.stop()
                b.reap()
            results.append((size, rate, runs))

    for size, rate, runs in results:
        where = "%.1f MiB client download%s" % (size / 2**20, " at %d KiB/s" % rate if rate else "")
        print(where + ":")
        print("  update-needed command to the new client's welcome request:", b.summary([r["handover"] for r in runs], "s"))
        print("  check click's request to the new client's welcome request:", b.summary([r["from_check"] for r in runs], "s"))
        for i, (name, _) in enumerate(runs[0]["steps"]):
            print("    %s:" % name, b.summary([r["steps"][i][1] for r in runs], "s", 3))
        print("  transfer of ZorvikUP.zip:", b.summary([r["transfer"] for r in runs], "s"))
        print("  growth of Zorvik.exe's PSS over its state before the check:", b.summary([r["growth"] for r in runs], "MiB", 0))
        print("  growth of Zorvik.exe's PSS while ZorvikUP.zip arrives:", b.summary([r["download_growth"] for r in runs], "MiB", 0))
        print("  peak PSS of Zorvik.exe:", b.summary([r["peak"] for r in runs], "MiB", 0))
        print("  peak PSS of the client's whole tree:", b.summary([r["tree"] for r in runs], "MiB", 0))
        if rate:
            print("  longest unanswered ping during the download:", b.summary([r["stall"] for r in runs], "ms", 0))


if __name__ == "__main__":
    main()
