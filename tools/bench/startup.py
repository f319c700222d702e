#!/usr/bin/env python3
"""Start-up of Zorvik.exe: over N runs, the time from starting the program to the welcome page
request reaching the service host (the host's log time), and the peak memory (summed PSS) of the
client's whole process tree, browser processes included, sampled until the login window shows
its page.

  python3 tools/bench/startup.py [--runs N] [--build DIR]

Runs on $DISPLAY, or on a private Xvfb when none is set. Needs 127.0.0.1:8765 free."""

import argparse
import tempfile
import time

import bench_support as b


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default="")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds of sampling after the welcome request (the page loads and paints)")
    args = parser.parse_args()
    build = b.build_dir(args.build)
    b.adopt_orphans()

    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch, b.Display():
        host = b.Host(scratch)
        install = b.Installation(build, scratch)  # one user: the profile stays between runs
        seconds, peaks = [], []
        try:
            for run in range(args.runs):
                before = len(host.times("GET", b.WELCOME))
                started = time.time()
                client = install.start_client()
                sampler = b.MemorySampler(client.pid)
                sampler.start()
                arrived = host.wait_for("GET", b.WELCOME, before + 1)
                b.find_window("^欢迎使用", client.pid)
                time.sleep(args.settle)
                sampler.stop()
                install.end()
                client.wait()
                seconds.append(arrived - started)
                peaks.append(sampler.tree_peak / 1024)
                print("run %d: welcome request after %.3f s, peak tree PSS %.0f MiB (%d samples)"
                      % (run + 1, seconds[-1], peaks[-1], sampler.samples), flush=True)
        finally:
            install.end()
            host.stop()
            b.reap()
    print("start to welcome request:", b.summary(seconds, "s"))
    print("peak PSS of the process tree:", b.summary(peaks, "MiB", 0))


if __name__ == "__main__":
    main()
