#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace os {

// Blocking HTTP client: one GET into memory. It blocks the calling thread until the transfer ends,
// fails or stalls; nothing else runs on that thread meanwhile.

struct HttpResponse {
    bool ok = false;  // a complete body with a success status (2xx)
    long status = 0;  // the last response's status, 0 when none arrived
    QByteArray body;  // what arrived; complete only when ok
    QString error;    // why it failed; empty when ok
};

struct HttpGetOptions {
    long connectTimeoutSeconds = 20;
    // A transfer slower than lowSpeedBytes per second for lowSpeedSeconds is abandoned.
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 30;
    long maxRedirects = 10;
    qint64 maxBodyBytes = qint64(512) * 1024 * 1024;
};

// GET url with the given raw header lines ("Name: value"); a header named here replaces the
// client's own header of that name. Redirects are followed, to http and https addresses only.
// No proxy is used, whatever the environment says.
// An error status, a redirect that was not followed, a transport failure or a cut-off body
// is a failure.
HttpResponse HttpGet(const QString& url, const QList<QByteArray>& headerLines, const HttpGetOptions& options = {});

} // namespace os
