#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QUrl>
#include <functional>

// A loopback HTTP/1.1 server on its own thread, so that blocking clients on the test's thread
// and browser processes can both reach it. Every request is recorded.
class TestHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path with query, as sent
        QMap<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
        QByteArray raw;  // the header block as sent
    };
    struct Response {
        int status = 200;
        QByteArray contentType = "text/html; charset=utf-8";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 cutAfter = -1;  // close the connection after this many body bytes
        // Sends body over and over up to this many bytes in all (a large body made as it is
        // sent); -1 sends body once.
        qint64 repeatTo = -1;
        qint64 bytesPerSecond = 0;  // sends no faster than this; 0: as fast as the client reads
        // The Content-Length sent: -2 the true length, -1 none (the connection then closes after
        // the body), otherwise this value whatever the body's length (the connection then closes
        // after the body, as a host that got its length wrong would end it).
        qint64 announcedLength = -2;
        // While this returns true the body waits, after its first piece (up to 64 KB: enough for
        // a browser to look at); asked on the server's thread. Empty: never held.
        std::function<bool()> held;
        bool heldFromStart = false;  // held before the first piece too: nothing of the body is sent
    };
    using Handler = std::function<Response(const Request&)>;

    TestHttpServer();
    ~TestHttpServer();

    quint16 port() const { return FPort; }
    QString base() const;  // "http://127.0.0.1:port"
    QString hostPort() const;  // "127.0.0.1:port"

    // The handler of the longest matching path prefix answers; unmatched paths get 404.
    void route(const QByteArray& pathPrefix, Handler handler);
    void page(const QByteArray& path, const QByteArray& html);

    QList<Request> requests() const;
    QList<Request> requestsTo(const QByteArray& pathPrefix) const;
    void clearRequests();
    // Processes the caller's events while waiting; true when a request to the prefix arrived.
    bool waitForRequest(const QByteArray& pathPrefix, int timeoutMs = 15000) const;

    // True when a client gave up an answer to a request under pathPrefix: it closed the connection
    // while the answer was still being sent.
    bool answerAbandoned(const QByteArray& pathPrefix) const;

    Response dispatch(const Request& request);
    void noteAbandoned(const QByteArray& target);

private:
    QThread FThread;
    QObject* FServer = nullptr;
    quint16 FPort = 0;
    mutable QMutex FMutex;
    QMap<QByteArray, Handler> FRoutes;
    QList<Request> FRequests;
    QList<QByteArray> FAbandoned;  // targets whose answers clients gave up
};
