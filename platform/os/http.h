#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace os {

// Blocking HTTP client: one GET, into memory or streamed to a receiver. It blocks the calling
// thread until the transfer ends, fails, stalls or is stopped; nothing else runs on that thread
// meanwhile, so a window runs it on a thread of its own. Any thread may call it.

// Loads the HTTP library on a thread of its own, so that a transfer that is likely to follow soon
// does not wait for it. Harmless when it is loaded already; a failure shows at the transfer.
void PrepareHttp();

struct HttpResponse {
    bool ok = false;  // a complete body with a success status (2xx)
    long status = 0;  // the last response's status, 0 when none arrived
    QByteArray body;  // what arrived; complete only when ok
    QString error;    // why it failed; empty when ok
};

// The proxy a transfer goes through. The credentials travel to the proxy only; no error text
// names them.
struct HttpProxy {
    QString address;  // "http://host:port", "https://…", "socks4://…" or "socks5h://…"; empty: direct
    QString user;
    QString password;
    // Set when the configured route cannot be taken (a PAC file): the transfer then connects
    // nowhere and fails with this text.
    QString refusal;
};

struct HttpGetOptions {
    HttpProxy proxy;
    long connectTimeoutSeconds = 20;
    // A transfer slower than lowSpeedBytes per second for lowSpeedSeconds is abandoned.
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 30;
    long maxRedirects = 10;
    qint64 maxBodyBytes = qint64(512) * 1024 * 1024;
};

// GET url with the given raw header lines ("Name: value"); a header named here replaces the
// client's own header of that name. Redirects are followed, to http and https addresses only; from
// an https address to https addresses only (a redirect to plain http fails, its error naming the
// target). A failure after a redirect names the redirect's target. Every TLS connection, the
// redirects' included, is refused when the browser would refuse its certificate, beyond libcurl's
// own checks: a host not among its subject alternative names (the common name is not read), some
// but not all marks of an authority, an extended key usage without server authentication, an empty
// subject with a subject alternative name not marked critical, an Ed25519 key or an EC key off
// P-256 and P-384. HTTPS needs libcurl on OpenSSL 3; elsewhere https addresses fail.
// The proxy is the one options name, for every redirect too; the environment is never read.
// An error status, a redirect that was not followed, a transport failure or a cut-off body
// is a failure.
HttpResponse HttpGet(const QString& url, const QList<QByteArray>& headerLines, const HttpGetOptions& options = {});

// A streamed GET: the body of a success response goes to receive piece by piece as it arrives
// and is not kept; an error response's body is never handed over. A body longer than the length
// the host announced, or than maxBodyBytes (also when announced), is refused.
struct HttpStream {
    // Takes the next piece of the body; false stops the transfer (a failure of the receiver).
    std::function<bool(const char* data, qint64 size)> receive;
    // Bytes received so far and the announced length (-1 when none); called as data arrives and
    // at least once a second while the transfer waits. false stops the transfer (cancelled).
    std::function<bool(qint64 received, qint64 total)> progress;
};

struct HttpStreamResult {
    bool ok = false;         // the whole body of a success status (2xx) was received
    bool cancelled = false;  // progress asked to stop
    long status = 0;
    qint64 received = 0;
    QString error;  // why it failed; empty when ok
};

HttpStreamResult HttpGetStream(const QString& url, const QList<QByteArray>& headerLines, const HttpStream& stream,
                               const HttpGetOptions& options = {});

} // namespace os
