#!/usr/bin/env python3
"""A whole update with the real programs: over N runs, the time from the update-needed command
(the service host's answer to the update check) to the welcome page request of the new client
that Zorvikpatch.exe installed and started; and the client's peak memory during the download
against the download's size. The offered client is the build's Zorvik.exe with padding appended
(default 50 MiB), signed with the build's demo key, so the update completes.

  python3 tools/bench/update.py [--runs N] [--padding-mib M] [--build DIR]

Runs on $DISPLAY, or on a private Xvfb when none is set. Needs 127.0.0.1:8765 free."""

import argparse
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import bench_support as b

CHECK = "/brevmontvip/system/chkupdate.asp"
CLIENT = "/brevmontvip/appupdate/ZorvikUP.zip"
CLIENT_SIGNATURE = CLIENT + ".minisig"
UPDATER = "/brevmontvip/appupdate/ZorvikpatchUP.zip"


def newer_version(build):
    cache = (build / "CMakeCache.txt").read_text()
    version = re.search(r"^ZORVIK_FILE_VERSION:\w+=(.*)$", cache, re.M).group(1).strip()
    parts = (version.split(".") + ["0"] * 4)[:4]
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def make_update(build, scratch, padding):
    offered = Path(scratch) / "offered-bin"
    offered.mkdir()
    client = (build / "bin" / "Zorvik.exe").read_bytes()
    # Bytes after the end of an ELF file are never loaded: the padded client still runs.
    (offered / "Zorvik.exe").write_bytes(client + bytes(i % 251 for i in range(256)) * (padding // 256))
    (offered / "Zorvik.exe").chmod(0o755)
    shutil.copy2(build / "bin" / "Zorvikpatch.exe", offered / "Zorvikpatch.exe")
    update = Path(scratch) / "update"
    subprocess.run(["bash", str(b.ROOT / "tools" / "make-update.sh"), str(offered),
                    str(build / "demo-keys" / "zorvik.key"), str(update), newer_version(build)],
                   check=True, stdout=subprocess.DEVNULL)
    return update, (update / "ZorvikUP.zip").stat().st_size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--padding-mib", type=int, default=50)
    parser.add_argument("--build", default="")
    args = parser.parse_args()
    build = b.build_dir(args.build)
    b.adopt_orphans()

    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as scratch, b.Display():
        update, size = make_update(build, scratch, args.padding_mib << 20)
        host = b.Host(scratch, update)
        handover, download, own_growth, own_peaks, tree_peaks = [], [], [], [], []
        install = None
        try:
            for run in range(1, args.runs + 1):
                install = b.Installation(build, scratch)
                welcomes = len(host.times("GET", b.WELCOME))
                client = install.start_client()
                host.wait_for("GET", b.WELCOME, welcomes + 1)
                login = b.find_window("^欢迎使用", client.pid)
                time.sleep(1.0)  # the welcome page paints
                baseline = b.pss_kib(client.pid)
                sampler = b.MemorySampler(client.pid, interval=0.02)
                sampler.start()
                # "检查更新" sits at (312, 12), 81 x 22, in the bottom panel at y = 431.
                b.xdotool("mousemove", "--window", login, "--sync", "352", "454", "click", "1")
                command = host.wait_for("POST", CHECK, run)
                client.wait(timeout=300)
                sampler.stop()
                first_byte = host.wait_for("GET", CLIENT, run, exact=True)
                body_done = host.wait_for("GET", CLIENT_SIGNATURE, run, exact=True)
                new_welcome = host.wait_for("GET", b.WELCOME, welcomes + 2, timeout=300)
                installed = (install.program / "Zorvik.exe").read_bytes() == (update / "ZorvikUP.zip").read_bytes()
                install.end()
                if not installed:
                    raise SystemExit("run %d: the offered client was not installed" % run)
                handover.append(new_welcome - command)
                download.append(body_done - first_byte)
                own_peaks.append(sampler.root_peak / 1024)
                own_growth.append((sampler.root_peak - baseline) / 1024)
                tree_peaks.append(sampler.tree_peak / 1024)
                print("run %d: command -> new client's welcome request %.3f s (client download %.3f s); "
                      "Zorvik.exe PSS %.0f -> peak %.0f MiB; tree peak %.0f MiB (%d samples)"
                      % (run, handover[-1], download[-1], baseline / 1024, own_peaks[-1], tree_peaks[-1],
                         sampler.samples), flush=True)
        finally:
            if install:
                install.end()
            host.stop()
            b.reap()
    print("download size (ZorvikUP.zip): %.1f MiB" % (size / 2**20))
    print("update-needed command to the new client's welcome request:", b.summary(handover, "s"))
    print("transfer of ZorvikUP.zip:", b.summary(download, "s"))
    print("peak PSS of Zorvik.exe during the download:", b.summary(own_peaks, "MiB", 0))
    print("growth of Zorvik.exe's PSS over its state before the check:", b.summary(own_growth, "MiB", 0))
    print("peak PSS of the client's whole tree:", b.summary(tree_peaks, "MiB", 0))


if __name__ == "__main__":
    main()
