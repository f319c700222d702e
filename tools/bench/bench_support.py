"""Shared parts of the benchmark scripts: a scratch program directory made from a build, the demo
service host with its request log, the client as a process on an X display, and the memory of a
process tree sampled from /proc."""

import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PORT = 8765  # the service host Zorvik.exe is built for
WELCOME = "/brevmontvip/plugin/vipwelc.asp"
SYSTEM = "/brevmontvip/system/"
TYPING_DELAY_MS = 150  # between the password's characters: a person's pace


def build_dir(argument):
    return Path(argument or os.environ.get("ZORVIK_BUILD_DIR") or ROOT / "build").resolve()


class Display:
    """The X display to run on: $DISPLAY as it is, or a private Xvfb started here with the window
    manager wm ("openbox", "mutter" or "none") running on it."""

    def __init__(self, wm="openbox"):
        self.process = None
        self.wm = wm
        self.helpers = []
        self.name = os.environ.get("DISPLAY", "")

    def __enter__(self):
        if not self.name:
            read, write = os.pipe()
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as pipe:
                self.name = ":" + pipe.readline().strip()
            os.environ["DISPLAY"] = self.name
            try:
                self.start_window_manager()
            except BaseException:
                self.__exit__()  # a window manager that does not come up leaves no X server behind
                raise
        return self

    def start_window_manager(self):
        if self.wm == "none":
            return
        if self.wm == "mutter":
            bus = subprocess.run(["dbus-launch", "--sh-syntax"], capture_output=True, text=True, check=True).stdout
            for name, value in re.findall(r"^(DBUS_SESSION_BUS_\w+)='([^']*)';", bus, re.M):
                os.environ[name] = value
            self.helpers.append(int(os.environ["DBUS_SESSION_BUS_PID"]))
            command = ["mutter", "--x11", "--replace", "--sm-disable"]
        else:
            command = [self.wm, "--sm-disable"]
        wm = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(wm.pid)
        # The window manager is up once it names itself on the root window.
        if not wait_until(self.wm_running, 30):
            raise SystemExit("%s did not start" % self.wm)

    def wm_running(self):
        return "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                             capture_output=True, text=True).stdout

    def __exit__(self, *exc):
        for pid in reversed(self.helpers):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.process:
            self.process.terminate()
            self.process.wait()
            # The next display of this process starts its own Xvfb again.
            del os.environ["DISPLAY"]


class Host:
    """tools/demo_service.py on 127.0.0.1:8765; each request is a log line "time METHOD target"."""

    LINE = re.compile(r"^(\d+\.\d+) (\S+) (\S+)$")

    def __init__(self, scratch, update_dir=None, rate_kib=0, extra=()):
        self.log_path = Path(scratch) / "host.log"
        args = [sys.executable, "-u", str(ROOT / "tools" / "demo_service.py"), "--port", str(PORT)]
        if update_dir:
            args += ["--update-dir", str(update_dir)]
        if rate_kib:
            args += ["--rate-kib", str(rate_kib)]
        args += list(extra)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: "demo service host on" in self.log_path.read_text() or self.process.poll() is not None, 30)
        if self.process.poll() is not None:
            raise SystemExit("the service host did not come up:\n" + self.log_path.read_text())

    def requests(self):
        out = []
        for line in self.log_path.read_text().splitlines():
            match = self.LINE.match(line)
            if match:
                out.append((float(match.group(1)), match.group(2), match.group(3)))
        return out

    def times(self, method, prefix, exact=False):
        return [t for t, m, target in self.requests()
                if m == method and (target == prefix if exact else target.startswith(prefix))]

    def wait_for(self, method, prefix, count=1, timeout=120, exact=False):
        if not wait_until(lambda: len(self.times(method, prefix, exact)) >= count, timeout):
            raise SystemExit("no %s %s (#%d) within %d s; host log:\n%s"
                             % (method, prefix, count, timeout, self.log_path.read_text()))
        return self.times(method, prefix, exact)[count - 1]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


class Installation:
    """A scratch program directory with copies from <build>/bin, a home and a runtime directory."""

    def __init__(self, build, scratch, name="run"):
        self.root = Path(tempfile.mkdtemp(prefix=name + "-", dir=scratch))
        self.program = self.root / "program"
        (self.program / "log").mkdir(parents=True)
        (self.root / "home").mkdir()
        (self.root / "runtime").mkdir(mode=0o700)
        for name in ("Zorvik.exe", "Zorvikpatch.exe", "Setting.db", "connecting.html"):
            shutil.copy2(build / "bin" / name, self.program / name)
        self.mark = "ZORVIK_BENCH_MARK=" + str(self.root)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=str(self.root / "home"), XDG_RUNTIME_DIR=str(self.root / "runtime"),
                        ZORVIK_BENCH_MARK=str(self.root))
        self.env.setdefault("QT_LOGGING_RULES", "qt.webenginecontext.info=false")
        if os.geteuid() == 0:
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"

    def start_client(self):
        return self.start([str(self.program / "Zorvik.exe")])

    def start(self, argv):
        """argv in the program directory, with this installation's home and mark."""
        out = open(self.root / "client.log", "ab")
        return subprocess.Popen(argv, cwd=self.program, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def processes(self):
        """Every process that carries this installation's mark (the client, its browser processes,
        the updater and the client it starts)."""
        needle = self.mark.encode()
        return [pid for pid, environ in proc_files("environ") if needle in environ.split(b"\0")]

    def end(self):
        for _ in range(20):
            pids = self.processes()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        reap()


def adopt_orphans():
    """Programs that the client starts through the shell lose their parent; make them ours, so
    that they can be reaped."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def proc_files(name):
    """(pid, content of /proc/<pid>/<name>) of every process that can be read."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                yield int(entry), Path("/proc", entry, name).read_bytes()
            except OSError:
                pass


def descendants(root):
    """root and every process below it, by parent links."""
    children = {}
    for pid, stat in proc_files("stat"):
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pid):
    try:
        for line in Path("/proc", str(pid), "smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def tree_resident_kib(root):
    """Resident memory of the tree below root with every physical page counted once, however many
    of its processes map it (needs root for the page frame numbers). Unlike PSS it does not shrink
    when processes outside the tree map the same libraries."""
    frames = set()
    for pid in descendants(root):
        try:
            ranges = []
            start = end = None
            for line in Path("/proc", str(pid), "smaps").read_text().splitlines():
                match = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
                if match:
                    start, end = int(match.group(1), 16), int(match.group(2), 16)
                elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                    ranges.append((start, end))
            with open("/proc/%d/pagemap" % pid, "rb") as pagemap:
                for start, end in ranges:
                    pagemap.seek(start // 4096 * 8)
                    data = pagemap.read((end - start) // 4096 * 8)
                    for (entry,) in struct.iter_unpack("<Q", data):
                        if entry >> 63 and entry & ((1 << 55) - 1):
                            frames.add(entry & ((1 << 55) - 1))
        except (OSError, ValueError):
            pass
    return len(frames) * 4


class MemorySampler(threading.Thread):
    """Samples, every interval seconds, the summed PSS of the tree below root and the PSS of root
    alone; keeps the peaks (KiB) and, with keep, every sample as (time, tree, root, processes)."""

    def __init__(self, root, interval=0.05, keep=False):
        super().__init__(daemon=True)
        self.root, self.interval, self.keep = root, interval, keep
        self.tree_peak = self.root_peak = 0
        self.samples = 0
        self.history = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            tree = descendants(self.root)
            own = pss_kib(self.root)
            total = own + sum(pss_kib(pid) for pid in tree if pid != self.root)
            self.tree_peak = max(self.tree_peak, total)
            self.root_peak = max(self.root_peak, own)
            self.samples += 1
            if self.keep:
                self.history.append((time.time(), total, own, len(tree)))
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join()

    def growth_between(self, start, end):
        """How far root's PSS rose between start and end over its last sample before start (KiB);
        needs keep."""
        before = [own for t, _, own, _ in self.history if t <= start]
        during = [own for t, _, own, _ in self.history if start < t <= end]
        if not before or not during:
            return 0
        return max(0, max(during) - before[-1])


class PingMonitor(threading.Thread):
    """Sends the window manager's ping (_NET_WM_PING) to a window every interval seconds, as a
    desktop does to tell a hung program, and keeps the times of the program's replies: the gaps
    between replies show how long its event loop stood still."""

    def __init__(self, window, interval=0.01):
        super().__init__(daemon=True)
        import ctypes
        import struct
        self.ctypes, self.struct = ctypes, struct
        self.xcb = ctypes.CDLL("libxcb.so.1")
        x = self.xcb
        x.xcb_connect.restype = ctypes.c_void_p
        x.xcb_get_setup.restype = ctypes.c_void_p
        x.xcb_get_setup.argtypes = [ctypes.c_void_p]

        class Iterator(ctypes.Structure):
            _fields_ = [("data", ctypes.c_void_p), ("rem", ctypes.c_int), ("index", ctypes.c_int)]

        class Cookie(ctypes.Structure):
            _fields_ = [("sequence", ctypes.c_uint)]

        x.xcb_setup_roots_iterator.restype = Iterator
        x.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
        x.xcb_intern_atom.restype = Cookie
        x.xcb_intern_atom.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_char_p]
        x.xcb_intern_atom_reply.restype = ctypes.c_void_p
        x.xcb_intern_atom_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.c_void_p]
        x.xcb_send_event.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p]
        x.xcb_change_window_attributes.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]
        x.xcb_poll_for_event.restype = ctypes.c_void_p
        x.xcb_poll_for_event.argtypes = [ctypes.c_void_p]
        x.xcb_flush.argtypes = [ctypes.c_void_p]
        x.xcb_disconnect.argtypes = [ctypes.c_void_p]
        self.libc = ctypes.CDLL(None)
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.conn = x.xcb_connect(None, None)
        self.root = ctypes.c_uint32.from_address(x.xcb_setup_roots_iterator(x.xcb_get_setup(self.conn)).data).value

        def atom(name):
            reply = x.xcb_intern_atom_reply(self.conn, x.xcb_intern_atom(self.conn, 0, len(name), name), None)
            value = ctypes.c_uint32.from_address(reply + 8).value
            self.libc.free(reply)
            return value

        self.protocols, self.ping = atom(b"WM_PROTOCOLS"), atom(b"_NET_WM_PING")
        # The program answers by sending the ping back to the root window.
        mask = ctypes.c_uint32((1 << 17) | (1 << 19))  # StructureNotify, SubstructureNotify
        x.xcb_change_window_attributes(self.conn, self.root, 1 << 11, ctypes.byref(mask))
        x.xcb_flush(self.conn)
        self.window, self.interval = int(window), interval
        self.replies = []
        self.stopping = threading.Event()

    def run(self):
        x, stamp = self.xcb, 0
        while not self.stopping.is_set():
            stamp += 1
            event = self.struct.pack("<BBHII5I", 33, 32, 0, self.window, self.protocols, self.ping, stamp, self.window, 0, 0)
            x.xcb_send_event(self.conn, 0, self.window, 0, event)
            x.xcb_flush(self.conn)
            while True:
                pointer = x.xcb_poll_for_event(self.conn)
                if not pointer:
                    break
                raw = self.ctypes.string_at(pointer, 32)
                self.libc.free(pointer)
                kind, _, _, window, message, data0 = self.struct.unpack("<BBHIII", raw[:16])
                if kind & 0x7F == 33 and message == self.protocols and data0 == self.ping:
                    self.replies.append(time.time())
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join()
        self.xcb.xcb_disconnect(self.conn)

    def longest_gap(self, start, end):
        """The longest time without a reply between start and end (wall-clock seconds)."""
        times = [start] + [t for t in self.replies if start < t < end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


def find_window(title_pattern, pid=None, timeout=120):
    found = []

    def look():
        out = xdotool("search", "--onlyvisible", "--name", title_pattern)
        for line in out.stdout.split():
            if pid is None or xdotool("getwindowpid", line).stdout.strip() == str(pid):
                found.append(line)
                return True
        return False

    if not wait_until(look, timeout):
        raise SystemExit("no window %r" % title_pattern)
    return found[0]


def active_window():
    return xdotool("getactivewindow").stdout.strip()


def sign_in(host, login, password, window_manager):
    """Types the password into the active window, as a person does, and presses Enter; seconds
    from Enter to the system page request. Under a window manager the login window must be the
    active one throughout; on a bare display it is given the focus first."""
    before = len(host.times("GET", SYSTEM, exact=True))
    if window_manager:
        if not wait_until(lambda: active_window() == login, 30):
            raise SystemExit("the login window is not the active window")
    else:
        xdotool("windowfocus", "--sync", login)
    for i, character in enumerate(password):
        xdotool("type", "--delay", "0", "--", character)
        time.sleep(TYPING_DELAY_MS / 1000)
        if window_manager and active_window() != login:
            raise SystemExit("the login window lost the keyboard after %d characters" % (i + 1))
    pressed = time.time()
    xdotool("key", "--clearmodifiers", "Return")
    return host.wait_for("GET", SYSTEM, before + 1, exact=True) - pressed


def summary(values, unit, digits=2):
    return "median %.*f %s (min %.*f, max %.*f, n=%d)" % (
        digits, statistics.median(values), unit, digits, min(values), digits, max(values), len(values))
