#pragma once

#include "os/http.h"

#include <QString>

// The proxy that the desktop's configuration gives for url, as Qt resolves it for the browser's
// stack as well: the proxy variables of the environment (no_proxy included), the desktop's
// settings and PAC files, through libproxy. A host on loopback, and one that no_proxy covers as the
// browser reads it, is reached directly, as the browser reaches it; no configured proxy means a
// direct connection. The lookup may take long
// (a PAC file is fetched and run): never ask from the window's thread.
os::HttpProxy ProxyFor(const QString& url);
