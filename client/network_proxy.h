#pragma once

#include "os/http.h"

#include <QString>

// The route the browser takes to url, for the downloads to take as well. Qt WebEngine (Chromium)
// reads the proxy configuration when its profile starts: its own proxy switches in
// QTWEBENGINE_CHROMIUM_FLAGS (--no-proxy-server, --proxy-pac-url, --proxy-auto-detect,
// --proxy-server with --proxy-bypass-list) when there are any; else on a KDE desktop kioslaverc
// ([Proxy Settings]), when it names a mode; otherwise, and on every other
// desktop (GNOME's settings included: this build of the browser has no GSettings reader), the
// environment: auto_proxy, then all_proxy, then http_proxy for http and https_proxy for https
// (neither for the other scheme), then SOCKS_SERVER; no_proxy with its names matched as suffixes,
// ports, networks and "*". Each variable may also be written in upper case; the lower-case one
// wins. Loopback, localhost and link-local hosts are always reached directly.
// A route the downloads cannot take (a PAC file, automatic detection) comes back as a proxy whose
// refusal names the setting: the download fails with it instead of going directly.
// Reads files: never ask from the window's thread.
os::HttpProxy ProxyFor(const QString& url);
