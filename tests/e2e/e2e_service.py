#!/usr/bin/env python3
"""The demo service host as the end-to-end tests and benchmarks run it: every request logged with
its time (and the body of every POST), and, on request, the client download held half-way, so a
test can end the client in the middle of it, or cookies set by the welcome page (with the cookies
of every request logged)."""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import demo_service  # noqa: E402

CLIENT_DOWNLOAD = "/brevmontvip/appupdate/ZorvikUP.zip"
WELCOME = "/brevmontvip/plugin/vipwelc.asp"
# Asked for by the welcome page once its cookies are set, so its request shows them.
COOKIE_PROBE = "/brevmontvip/plugin/cookie-probe.gif"


def log(kind, text):
    sys.stdout.write("%.3f %s %s\n" % (time.time(), kind, text))
    sys.stdout.flush()


class Handler(demo_service.Handler):
    stall_client_download = False
    welcome_cookies = False

    def do_GET(self):
        if self.welcome_cookies:
            log("COOKIE", "%s %s" % (self.path, self.headers.get("Cookie") or ""))
        super().do_GET()

    def end_headers(self):
        if self.welcome_cookies and self.path.split("?", 1)[0] == WELCOME:
            self.send_header("Set-Cookie", "kept=remembered; Max-Age=86400; Path=/")
            self.send_header("Set-Cookie", "session=current; Path=/")
        super().end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        log("BODY", body.decode("latin-1").replace("\n", "\\n"))
        self.route(body)

    def answer(self, status, content_type, body):
        if self.welcome_cookies and self.path.split("?", 1)[0] == WELCOME:
            body = body.replace(b"</body>", b"<img src='%s'></body>" % COOKIE_PROBE.encode())
        held = (self.stall_client_download and status == 200 and self.command == "GET"
                and self.path.split("?", 1)[0] == CLIENT_DOWNLOAD)
        if not held:
            return super().answer(status, content_type, body)
        if isinstance(body, Path):
            body = body.read_bytes()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        log("STALL", self.path)
        # Nothing more is sent; the connection ends when the client goes away.
        while self.connection.recv(4096):
            pass
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--stall-client-download", action="store_true",
                        help="send half of ZorvikUP.zip, then nothing until the client disconnects")
    parser.add_argument("--welcome-cookies", action="store_true",
                        help="the welcome page sets a persistent and a session cookie")
    args, rest = parser.parse_known_args()
    Handler.stall_client_download = args.stall_client_download
    Handler.welcome_cookies = args.welcome_cookies
    # The demo host's own start-up (options --port and --update-dir) with this handler.
    sys.argv[1:] = rest
    demo_service.Handler = Handler
    demo_service.main()


if __name__ == "__main__":
    main()
