#!/usr/bin/env python3
"""Demo service host for Zorvik: the welcome page, a small customer application and, through
demo_updates.py, the update check and the signed downloads. Loopback only."""

import argparse
import html
import importlib
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs

sys.path.insert(0, str(Path(__file__).resolve().parent))
try:
    demo_updates = importlib.import_module("demo_updates")
except ImportError:  # the update endpoints are optional
    demo_updates = None

STYLE = """<style>body{font-family:'WenQuanYi Zen Hei',sans-serif;margin:24px;background:#f4f8fb;color:#123}
h1{color:#0a4d8c;font-size:22px} a,button{margin:4px 8px 4px 0} .box{background:#fff;border:1px solid #cde;padding:16px}</style>"""


def page(title, body):
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title>%s</head><body>%s</body></html>"
            % (html.escape(title), STYLE, body)).encode("utf-8")


WELCOME = page("欢迎使用QelvoVIP客户服务系统", """
<h1>Qelvo综合国际物流 VIP 客户服务系统</h1>
<div class='box'><p>欢迎使用 VIP 客户服务系统。请在下方输入密码登录。</p>
<p>演示服务：本页面来自本机的演示服务主机。</p></div>""")

SYSTEM = page("VIP客户服务 - 首页", """
<h1>VIP 客户服务系统（演示）</h1>
<div class='box'>
<p>运单查询、报价与客户服务都在这里的网页中完成。</p>
<p><a href='track.asp' target='_blank'>在新窗口中查询运单</a>
<button onclick="window.open('track.asp?formsize=800|600')">打开 800×600 的窗口</button>
<button onclick="window.open('quote.asp')">报价（新窗口）</button></p>
<form action='search.asp' method='get'><input name='q' placeholder='运单号'> <input type='submit' value='查询'></form>
</div>""")

TRACK = page("运单查询", """
<h1>运单查询</h1><div class='box'>
<form action='search.asp' method='get'><input name='q' placeholder='运单号' autofocus> <input type='submit' value='查询'></form>
<p><button onclick="window.open('quote.asp')">再开一个窗口</button>
<a href='closewin_CLOSE.asp'>关闭本窗口</a></p></div>""")

QUOTE = page("报价", "<h1>报价</h1><div class='box'><p>演示报价页面。</p><a href='closewin_CLOSE.asp'>关闭</a></div>")

EXIT = page("已退出", "<h1>您已退出系统</h1><div class='box'><p>感谢使用。</p></div>")

# A pop-up whose frame goes to a new address every few milliseconds, each with the next of the
# sizes as "formsize=W|H" (with no sizes: the same navigations without it).
RESIZER = """<h1>尺寸</h1><iframe id='f' style='width:300px;height:80px'></iframe><script>
var sizes = %s, every = %d, n = 0, f = document.getElementById('f');
setInterval(function () {
  f.src = 'sized.asp?n=' + n + (sizes.length ? '&formsize=' + sizes[n %% sizes.length] : '');
  n++;
}, every);
</script>"""


class Handler(BaseHTTPRequestHandler):
    server_version = "ZorvikDemo/1.0"
    config = {}

    def log_message(self, fmt, *args):
        # The time the request arrived, not the time the answer was ready.
        sys.stdout.write("%.3f %s %s\n" % (getattr(self, "arrived", time.time()), self.command, self.path))
        sys.stdout.flush()

    def answer(self, status, content_type, body):
        """body: bytes, or the Path of a file that is sent from disk as it is read."""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(body.stat().st_size if isinstance(body, Path) else len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        rate = self.config.get("rate", 0)
        # No faster than rate bytes per second, when a rate is set.
        start, sent = time.monotonic(), 0
        for piece in self.pieces(body, 16384 if rate else 1 << 20):
            self.wfile.write(piece)
            sent += len(piece)
            delay = sent / rate - (time.monotonic() - start) if rate else 0
            if delay > 0:
                time.sleep(delay)

    @staticmethod
    def pieces(body, size):
        if not isinstance(body, Path):
            yield from (body[at:at + size] for at in range(0, len(body), size))
            return
        with body.open("rb") as file:
            while piece := file.read(size):
                yield piece

    def endless(self):
        """An answer that never ends (a misbehaving host), until the client hangs up."""
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Connection", "close")
        self.end_headers()
        piece = b"<p>" + b"x" * 65530 + b"</p>"
        try:
            self.wfile.write(b"<html><head><title>\xe6\xa3\x80\xe6\x9f\xa5\xe6\x9b\xb4\xe6\x96\xb0</title></head><body>")
            while True:
                self.wfile.write(piece)
        except OSError:
            pass

    def route(self, body=b""):
        self.arrived = time.time()
        if self.config.get("endless_check") and self.path.startswith("/brevmontvip/system/chkupdate.asp"):
            return self.endless()
        if demo_updates is not None:
            answer = demo_updates.handle(self.command, self.path, body, self.config)
            if answer is not None:
                return self.answer(*answer)
        path = self.path.split("?", 1)[0]
        html_type = "text/html; charset=utf-8"
        if path == "/brevmontvip/plugin/vipwelc.asp":
            return self.answer(200, html_type, WELCOME)
        if path == "/brevmontvip/system/" or path == "/brevmontvip/system/index.asp":
            opens = self.config.get("system_opens")
            script = "<script>window.open(%s)</script>" % json.dumps(opens) if opens else ""
            return self.answer(200, html_type, SYSTEM.replace(b"</body>", script.encode() + b"</body>"))
        if path == "/brevmontvip/system/resizer.asp":
            query = parse_qs(self.path.partition("?")[2])
            sizes = [size for size in query.get("sizes", [""])[0].split(",") if size]
            every = query.get("every", ["10"])[0]
            if not every.isdigit():
                return self.answer(400, html_type, page("Bad request", "<h1>every: a number of milliseconds</h1>"))
            every = int(every)
            return self.answer(200, html_type, page("尺寸", RESIZER % (json.dumps(sizes), every)))
        if path == "/brevmontvip/system/sized.asp":
            return self.answer(200, html_type, b"<p>ok</p>")
        if path == "/brevmontvip/system/track.asp":
            return self.answer(200, html_type, TRACK)
        if path == "/brevmontvip/system/quote.asp":
            return self.answer(200, html_type, QUOTE)
        if path == "/brevmontvip/system/search.asp":
            query = html.escape(self.path.partition("q=")[2])
            return self.answer(200, html_type, page("查询结果", "<h1>查询结果</h1><p>运单 %s：运输中。</p>" % query))
        if path == "/brevmontvip/system/system_exit.asp":
            return self.answer(200, html_type, EXIT)
        return self.answer(404, html_type, page("Not found", "<h1>404</h1>"))

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        self.arrived = time.time()
        length = int(self.headers.get("Content-Length") or 0)
        self.route(self.rfile.read(length))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--update-dir", default="", help="directory with the offered update (see make-update.sh)")
    parser.add_argument("--rate-kib", type=int, default=0, help="send no faster than this many KiB/s (0: no limit)")
    parser.add_argument("--endless-check", action="store_true", help="answer the update check with a page that never ends")
    parser.add_argument("--system-opens", default="",
                        help="an address the system page opens in a new window when it loads (e.g. resizer.asp?sizes=800|600,900|700)")
    args = parser.parse_args()
    Handler.config = {"update_dir": args.update_dir, "rate": args.rate_kib * 1024, "endless_check": args.endless_check,
                      "system_opens": args.system_opens}
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("demo service host on http://127.0.0.1:%d" % args.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
