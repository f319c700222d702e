"""Update endpoints of the demo service host: the update check, its two command pages and the
signed downloads of the offered version.

The offered version lives in an update directory (filled by make-update.sh):
  version                 the offered FileVersion, e.g. 1.0.8.0
  ZorvikUP.zip            the new client executable (not an archive, despite the name)
  ZorvikUP.zip.minisig    its minisign signature
  ZorvikpatchUP.zip       the updater executable
  ZorvikpatchUP.zip.minisig

handle(method, path, body, config) answers (status, content_type, body) for the paths it owns and
None for all others; body is bytes, or the Path of a download. config["update_dir"] names the update directory; empty or missing: nothing
is offered, so every check ends in the update-complete command.
"""

import html
from pathlib import Path
from urllib.parse import quote

import version_record

PREFIX = "/brevmontvip/"
CHECK = PREFIX + "system/chkupdate.asp"
NEEDED = PREFIX + "system/chkvipclient.asp"
COMPLETE = PREFIX + "system/updatecomplete.asp"
DOWNLOADS = {
    PREFIX + "appupdate/" + name: name
    for program in ("ZorvikUP.zip", "ZorvikpatchUP.zip")
    for name in (program, program + ".minisig")
}
HTML = "text/html; charset=utf-8"


def _page(title, body):
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s</body></html>"
            % (html.escape(title), body)).encode("utf-8")


def _navigate(title, text, target):
    # The client acts on the navigation to the command address, before that page loads.
    return _page(title, "<p>%s</p><script>location.href=%s;</script><p><a href='%s'>继续</a></p>"
                 % (html.escape(text), _js_string(target), html.escape(target, quote=True)))


def _js_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'").replace("<", "\\x3c") + "'"


def _update_dir(config):
    value = (config or {}).get("update_dir") or ""
    return Path(value) if value else None


def offered_version(config):
    """The version the update directory offers, or None when it offers nothing complete."""
    directory = _update_dir(config)
    if directory is None:
        return None
    try:
        version = (directory / "version").read_text(encoding="utf-8").strip()
    except OSError:
        return None
    if not version or not all((directory / name).is_file() for name in DOWNLOADS.values()):
        return None
    return version


def posted_fields(body):
    """The fields of the check's body: machid=…&macstr=…&cip=…&appversion=…, not percent-encoded."""
    text = body.decode("latin-1")
    fields = {}
    # appversion is the last field and may hold anything, so it is taken from its own marker.
    head, marker, version = text.rpartition("appversion=")
    if marker:
        fields["appversion"] = version
        text = head[:-1] if head.endswith("&") else head
    for part in text.split("&"):
        name, sep, value = part.partition("=")
        if sep and name not in fields:
            fields[name] = value
    return fields


def update_needed(posted, offered):
    """True when the offered version should replace the posted one: it is newer, or the posted
    version is no version at all. A client newer than the offer is left alone."""
    if offered is None:
        return False
    newer = version_record.newer(offered, posted or "")
    return (posted or "") != offered if newer is None else newer


def handle(method, path, body, config):
    route = path.split("?", 1)[0]
    if route == CHECK and method == "POST":
        posted = posted_fields(body or b"").get("appversion", "")
        offered = offered_version(config)
        if update_needed(posted, offered):
            target = NEEDED + "?appversion=" + quote(offered, safe=".")
            return 200, HTML, _navigate("检查更新", "发现新版本 %s，正在准备升级……" % offered, target)
        return 200, HTML, _navigate("检查更新", "已是最新版本。", COMPLETE)
    if route == NEEDED and method in ("GET", "HEAD"):
        return 200, HTML, _page("升级", "<p>正在下载新版本，完成后程序将自动重新启动。</p>")
    if route == COMPLETE and method in ("GET", "HEAD"):
        return 200, HTML, _page("检查更新", "<p>检查更新完成，当前已是最新版本。</p>")
    if route in DOWNLOADS and method in ("GET", "HEAD"):
        directory = _update_dir(config)
        name = DOWNLOADS[route]
        if directory is None or not (directory / name).is_file():
            return 404, HTML, _page("Not found", "<h1>404</h1><p>%s</p>" % html.escape(name))
        content_type = "text/plain; charset=utf-8" if name.endswith(".minisig") else "application/octet-stream"
        # Sent from disk as it is read, as a web server sends a file.
        return 200, content_type, directory / name
    return None
