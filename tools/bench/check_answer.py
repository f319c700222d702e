#!/usr/bin/env python3
"""An update check whose answer never ends (a misbehaving service host): the memory of the
client's whole process tree (PSS) before the click on "检查更新", its peak while the answer
streams in, and what stays a few seconds after the client ends the check; and the time from the
click to the failure message.

  python3 tools/bench/check_answer.py [--runs N] [--settle S] [--build DIR]

Runs on $DISPLAY, or on a private Xvfb for each run when none is set. Needs 127.0.0.1:8765 free."""

import argparse
import tempfile
import time

import bench_support as b

CHECK = "/brevmontvip/system/chkupdate.asp"


def tree_pss_mib(root):
    return sum(b.pss_kib(pid) for pid in b.descendants(root)) / 1024


def one_check(build, scratch, host, settle):
    install = b.Installation(build, scratch)
    try:
        welcomes = len(host.times("GET", b.WELCOME))
        checks = len(host.times("POST", CHECK))
        client = install.start_client()
        host.wait_for("GET", b.WELCOME, welcomes + 1)
        login = b.find_window("^欢迎使用", client.pid)
        time.sleep(1.0)  # the welcome page paints
        before = tree_pss_mib(client.pid)
        processes_before = len(b.descendants(client.pid))
        sampler = b.MemorySampler(client.pid, interval=0.1)
        sampler.start()
        # "检查更新" sits at (312, 12), 81 x 22, in the bottom panel at y = 431.
        b.xdotool("mousemove", "--window", login, "--sync", "352", "454", "click", "1")
        clicked = host.wait_for("POST", CHECK, checks + 1)
        box = b.find_window("Error", client.pid, timeout=300)
        failed = time.time()
        sampler.stop()
        b.xdotool("key", "--window", box, "Return")
        time.sleep(settle)
        after = tree_pss_mib(client.pid)
        processes_after = len(b.descendants(client.pid))
        largest_after = max(b.pss_kib(pid) for pid in b.descendants(client.pid)) / 1024
        client.kill()
        return {"failed": failed - clicked, "before": before, "peak": sampler.tree_peak / 1024, "after": after,
                "processes": (processes_before, processes_after), "largest_after": largest_after}
    finally:
        install.end()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the failure before memory is read again")
    parser.add_argument("--build", default="")
    args = parser.parse_args()
    build = b.build_dir(args.build)
    b.adopt_orphans()
    runs = []
    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch:
        host = b.Host(scratch, extra=["--endless-check"])
        try:
            for run in range(1, args.runs + 1):
                # A display of its own for each run: on a display that an earlier client with an
                # endless page had used, the login window sometimes stayed black.
                with b.Display():
                    r = one_check(build, scratch, host, args.settle)
                runs.append(r)
                print("run %d: click -> failure %.1f s; tree PSS %.0f MiB before, peak %.0f MiB, %.0f MiB %.0f s after "
                      "(%d processes before, %d after, the largest holding %.0f MiB)"
                      % (run, r["failed"], r["before"], r["peak"], r["after"], args.settle, *r["processes"], r["largest_after"]),
                      flush=True)
        finally:
            host.stop()
            b.reap()
    print("click on 检查更新 to the failure message:", b.summary([r["failed"] for r in runs], "s", 1))
    print("tree PSS before the click:", b.summary([r["before"] for r in runs], "MiB", 0))
    print("tree PSS peak while the answer streams:", b.summary([r["peak"] for r in runs], "MiB", 0))
    print("tree PSS %.0f s after the failure:" % args.settle, b.summary([r["after"] for r in runs], "MiB", 0))


if __name__ == "__main__":
    main()
