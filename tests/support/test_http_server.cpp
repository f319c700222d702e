/*
 * Serves HTTP/1.1 on loopback from a thread of its own and answers each parsed request with the
 * Response built by the handler of the longest matching route prefix. A Connection for each
 * accepted socket buffers bytes, cuts them into requests, passes each to dispatch and writes the
 * answer. A plain body is written at once. Repeated, throttled, held, mislabelled or length-less
 * bodies are streamed piece by piece from Pump. The routes, the request log and the list of
 * abandoned targets are shared between the server thread and the test's thread under one mutex.
 * The constructor blocks until the port is known.
 */
#include "test_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Any status not listed here still goes out with its number, followed by the generic phrase.
QByteArray ReasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// As the socket's child it is destroyed with the socket, and the socket deletes itself once the
// client disconnects.
class Connection : public QObject {
public:
    Connection(QTcpSocket* socket, TestHttpServer* owner) : QObject(socket), FSocket(socket), FOwner(owner)
    {
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { Read(); });
        // A disconnect while a body is still streaming means the client gave up the answer. When
        // the server closes the connection itself, FStreaming has already been cleared, so nothing
        // is recorded.
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this] {
            if (FStreaming)
                FOwner->noteAbandoned(FTarget);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Without a rate limit, the next pieces go out as the socket drains. Throttled streams are
        // driven by their own timer instead.
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (FStreaming && FStream.bytesPerSecond == 0)
                Pump();
        });
    }

private:
    // Pipelined requests are handled in order. While an answer streams the loop does not run, and
    // newly arrived bytes wait in FBuffer until Pump calls Read again at the end of the body.
    void Read()
    {
        FBuffer += FSocket->readAll();
        while (!FStreaming) {
            const int end = FBuffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            TestHttpServer::Request request;
            request.raw = FBuffer.left(end);
            const QList<QByteArray> lines = request.raw.split('\n');
            // A request line such as "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
            // Lines are split on '\n' and trimmed, which also drops each '\r'.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const int colon = lines[i].indexOf(':');
                // A line with no colon, or one that starts with a colon, is skipped. A repeated
                // header name keeps its last value.
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            // A missing or unparsable Content-Length counts as no body. If the body has not fully
            // arrived, the request is parsed again on the next readyRead.
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (FBuffer.size() < end + 4 + length)
                return;
            request.body = FBuffer.mid(end + 4, length);
            FBuffer.remove(0, end + 4 + length);
            // Kept so that a disconnect during streaming is reported against this request's
            // target.
            FTarget = request.target;
            Answer(FOwner->dispatch(request));
        }
    }

    void Answer(const TestHttpServer::Response& r)
    {
        // For example, body "abc" with repeatTo 10 announces and streams 10 bytes: "abcabcabca".
        const qint64 length = r.repeatTo >= 0 ? r.repeatTo : r.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + ReasonOf(r.status) + "\r\n";
        head += "Content-Type: " + r.contentType + "\r\n";
        // -2 announces the true length and keeps the connection open for further requests. With no
        // length at all, "Connection: close" tells the client that the body ends when the socket
        // closes.
        if (r.announcedLength == -2)
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        else if (r.announcedLength >= 0)
            head += "Content-Length: " + QByteArray::number(r.announcedLength) + "\r\n";
        else
            head += "Connection: close\r\n";
        head += "Cache-Control: no-store\r\n";
        for (const auto& h : r.headers)
            head += h.first + ": " + h.second + "\r\n";
        head += "\r\n";
        FSocket->write(head);
        if (r.repeatTo >= 0 || r.bytesPerSecond > 0 || r.announcedLength != -2 || r.held) {
            // Sent piece by piece: never more than a little waits in the socket's buffer.
            FStream = r;
            // cutAfter limits what is sent without changing what is announced. A 100-byte body
            // with cutAfter 10 announces 100, sends 10 and then closes.
            FTotal = r.cutAfter >= 0 ? qMin(length, r.cutAfter) : length;
            FSent = 0;
            FClock.start();
            FStreaming = true;
            Pump();
            return;
        }
        // Sends a prefix of the body and closes, leaving the client short of the announced length.
        if (r.cutAfter >= 0) {
            FSocket->write(r.body.left(r.cutAfter));
            FSocket->flush();
            FSocket->disconnectFromHost();
            return;
        }
        FSocket->write(r.body);
    }

    QTcpSocket* FSocket;
    // Writes pieces of at most 64 KB while no more than 256 KB wait unsent, so a slow reader never
    // makes the server buffer a whole repeated body.
    void Pump()
    {
        // A retry timer is already pending, and a second chain of timers would double the checks.
        if (FHolding)
            return;  // the check below comes again
        const QByteArray& pattern = FStream.body;
        while (FStreaming && FSocket->bytesToWrite() <= 256 * 1024) {
            // held is consulted only after some bytes went out, unless heldFromStart is set. While
            // it returns true, the stream is checked again every 10 ms.
            if ((FSent > 0 || FStream.heldFromStart) && FStream.held && FStream.held()) {
                FHolding = true;
                QTimer::singleShot(10, this, [this] {
                    FHolding = false;
                    Pump();
                });
                return;
            }
            qint64 allowed = qMin<qint64>(64 * 1024, FTotal - FSent);
            if (FStream.bytesPerSecond > 0)
                allowed = qMin(allowed, FStream.bytesPerSecond * FClock.elapsed() / 1000 - FSent);
            // Out of budget for now: the 10 ms timer below tries again.
            if (allowed <= 0 && FSent < FTotal && !pattern.isEmpty())
                break;
            for (qint64 left = allowed; left > 0 && !pattern.isEmpty();) {
                // FSent modulo the pattern length gives the point where the repetition resumes.
                // With pattern "abc" and FSent 4, writing continues at 'b'.
                const qint64 at = FSent % pattern.size();
                const qint64 piece = qMin(left, pattern.size() - at);
                FSocket->write(pattern.constData() + at, piece);
                FSent += piece;
                left -= piece;
            }
            if (FSent >= FTotal || pattern.isEmpty()) {
                FStreaming = false;
                // A cut, a close-delimited body or a Content-Length that differs from what was
                // sent leaves no way to find the next response, so the server closes. Otherwise,
                // requests buffered in the meantime are answered now.
                if (FStream.cutAfter >= 0 || FStream.announcedLength == -1
                    || (FStream.announcedLength >= 0 && FStream.announcedLength != FTotal)) {
                    FSocket->flush();
                    FSocket->disconnectFromHost();
                    return;
                }
                Read();
                return;
            }
        }
        if (FStreaming && FStream.bytesPerSecond > 0)
            QTimer::singleShot(10, this, [this] { Pump(); });
    }

    TestHttpServer* FOwner;
    QByteArray FBuffer;
    QByteArray FTarget;  // of the request being answered
    bool FStreaming = false;
    bool FHolding = false;  // a held body's next check is due
    TestHttpServer::Response FStream;
    qint64 FTotal = 0;
    qint64 FSent = 0;
    QElapsedTimer FClock;
};
} // namespace

// The QTcpServer is created inside the worker thread by a functor queued to a throwaway object
// living there, so the server, its sockets and every Connection belong to that thread. Port 0 lets
// the system pick a free port. The semaphore holds the constructor until FPort and FServer are
// set.
TestHttpServer::TestHttpServer()
{
    FThread.start();
    QSemaphore ready;
    QObject* anchor = new QObject;
    anchor->moveToThread(&FThread);
    QMetaObject::invokeMethod(anchor, [this, &ready, anchor] {
        auto* server = new QTcpServer;
        server->listen(QHostAddress::LocalHost, 0);
        FPort = server->serverPort();
        QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                new Connection(socket, this);
        });
        FServer = server;
        delete anchor;
        ready.release();
    });
    ready.acquire();
}

TestHttpServer::~TestHttpServer()
{
    // The server is deleted on its own thread, and the blocking call waits for that before the
    // thread is stopped.
    QMetaObject::invokeMethod(FServer, [this] { delete FServer; }, Qt::BlockingQueuedConnection);
    FThread.quit();
    FThread.wait();
}

QString TestHttpServer::base() const
{
    return QStringLiteral("http://") + hostPort();
}

QString TestHttpServer::hostPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(FPort);
}

// Inserting an existing prefix replaces its handler.
void TestHttpServer::route(const QByteArray& pathPrefix, Handler handler)
{
    QMutexLocker lock(&FMutex);
    FRoutes.insert(pathPrefix, std::move(handler));
}

// The path is a prefix like any route, so "/a" also answers "/a/b" and "/ab" unless a longer route
// matches.
void TestHttpServer::page(const QByteArray& path, const QByteArray& html)
{
    route(path, [html](const Request&) {
        Response r;
        r.body = html;
        return r;
    });
}

// Runs on the server thread. The handler is copied under the lock and called outside it, so a
// handler may call route() or requests() without deadlock. With routes "/" and "/api", target
// "/api/x" goes to "/api", because 4 characters beat 1. An empty prefix matches every target.
TestHttpServer::Response TestHttpServer::dispatch(const Request& request)
{
    Handler handler;
    {
        QMutexLocker lock(&FMutex);
        FRequests.append(request);
        qsizetype best = -1;
        for (auto it = FRoutes.cbegin(); it != FRoutes.cend(); ++it) {
            if (request.target.startsWith(it.key()) && it.key().size() > best) {
                best = it.key().size();
                handler = it.value();
            }
        }
    }
    if (handler)
        return handler(request);
    Response notFound;
    notFound.status = 404;
    notFound.body = "<html><head><title>Not found</title></head><body>Not found</body></html>";
    return notFound;
}

void TestHttpServer::noteAbandoned(const QByteArray& target)
{
    QMutexLocker lock(&FMutex);
    FAbandoned.append(target);
}

// Abandoned targets are never cleared, not even by clearRequests.
bool TestHttpServer::answerAbandoned(const QByteArray& pathPrefix) const
{
    QMutexLocker lock(&FMutex);
    for (const QByteArray& target : FAbandoned)
        if (target.startsWith(pathPrefix))
            return true;
    return false;
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker lock(&FMutex);
    return FRequests;
}

// requests() copies the list under the lock, and the filtering happens outside it.
QList<TestHttpServer::Request> TestHttpServer::requestsTo(const QByteArray& pathPrefix) const
{
    QList<Request> matching;
    for (const Request& r : requests())
        if (r.target.startsWith(pathPrefix))
            matching.append(r);
    return matching;
}

void TestHttpServer::clearRequests()
{
    QMutexLocker lock(&FMutex);
    FRequests.clear();
}

// Each round runs the caller's events for up to 20 ms, so a client on this thread can actually
// send. The final check catches a request that arrived during the last sleep.
bool TestHttpServer::waitForRequest(const QByteArray& pathPrefix, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!requestsTo(pathPrefix).isEmpty())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return !requestsTo(pathPrefix).isEmpty();
}
