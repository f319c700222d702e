/*
 * Checks os::HttpGet and os::HttpGetStream against a local TestHttpServer. The tests cover which
 * status codes and cut bodies count as success, which redirect targets are followed, and that the
 * caller's headers replace the defaults. They also cover a body size limit and the low-speed limit
 * ending a transfer, and that proxy variables in the environment are not used. Each test starts
 * its own server and routes paths to lambdas that build the response. It then inspects both the
 * client's result and the requests the server recorded.
 */
#include "test_http_server.h"
#include "os/http.h"

#include <gtest/gtest.h>

namespace {

// The default -1 is used for whole bodies here; only CutMidBody passes a count, 5000, to end the
// body early.
TestHttpServer::Response Answer(int status, const QByteArray& body, qint64 cutAfter = -1)
{
    TestHttpServer::Response r;
    r.status = status;
    r.contentType = "application/octet-stream";
    r.body = body;
    r.cutAfter = cutAfter;
    return r;
}

struct StatusCase {
    const char* name;
    TestHttpServer::Response response;
    bool ok;
};

// Lets gtest name a failing case by its label instead of dumping the bytes of the response.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

// 100000 bytes plus "end", 100003 in all: far above the 1000- and 4999-byte limits below, and
// large enough that the stalled stream gets only part of it.
const QByteArray kBody = QByteArray(100000, 'z') + "end";

class HttpGetAnswer : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpGetAnswer, SucceedsOnlyWithACompleteSuccessfulBody)
{
    TestHttpServer server;
    const StatusCase& c = GetParam();
    server.route("/file", [&c](const TestHttpServer::Request&) { return c.response; });
    const os::HttpResponse r = os::HttpGet(server.base() + QStringLiteral("/file"), {});
    // ok must match the case, and error must be empty exactly when ok is true; the body is
    // compared only on success.
    EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, c.response.status);
    EXPECT_EQ(r.error.isEmpty(), c.ok);
    if (c.ok) {
        EXPECT_EQ(r.body, c.response.body);
    }
}

// A 204 with an empty body counts as success. A 302 with no Location header fails, and so does a
// 200 body cut after 5000 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, HttpGetAnswer,
                         ::testing::Values(StatusCase{"Ok", Answer(200, kBody), true},
                                           StatusCase{"NoContent", Answer(204, {}), true},
                                           StatusCase{"NotFound", Answer(404, "missing"), false},
                                           StatusCase{"ServerError", Answer(500, kBody), false},
                                           StatusCase{"RedirectWithoutTarget", Answer(302, "moved"), false},
                                           StatusCase{"CutMidBody", Answer(200, kBody, 5000), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
    const char* name;
    QByteArray location;  // "PORT" stands for the server's port
    bool ok;
};

void PrintTo(const RedirectCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpGetRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(HttpGetRedirect, FollowsOnlyToWebAddresses)
{
    TestHttpServer server;
    QByteArray location = GetParam().location;
    location.replace("PORT", QByteArray::number(server.port()));
    server.route("/old", [location](const TestHttpServer::Request&) {
        TestHttpServer::Response r = Answer(302, "moved");
        r.headers.append({"Location", location});
        return r;
    });
    server.route("/new", [](const TestHttpServer::Request&) { return Answer(200, "the new place"); });
    const os::HttpResponse r = os::HttpGet(server.base() + QStringLiteral("/old"), {});
    EXPECT_EQ(r.ok, GetParam().ok) << r.error.toStdString();
    if (GetParam().ok) {
        EXPECT_EQ(r.body, QByteArray("the new place"));
    } else {
        EXPECT_NE(r.body, QByteArray("the new place"));
    }
}

// Only http targets, relative or absolute, are followed. file and ftp schemes fail, and a Location
// pointing back at /old must end in failure rather than loop.
INSTANTIATE_TEST_SUITE_P(Cases, HttpGetRedirect,
                         ::testing::Values(RedirectCase{"RelativePath", "/new", true},
                                           RedirectCase{"AbsoluteHttp", "http://127.0.0.1:PORT/new", true},
                                           RedirectCase{"LocalFile", "file:///etc/hostname", false},
                                           RedirectCase{"Ftp", "ftp://127.0.0.1:PORT/new", false},
                                           RedirectCase{"Loop", "/old", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpGet, SendsTheGivenHeadersInPlaceOfItsOwn)
{
    TestHttpServer server;
    server.route("/file", [](const TestHttpServer::Request&) { return Answer(200, "x"); });
    // Accept and User-Agent given by the caller must take the place of the ones HttpGet would
    // send.
    const os::HttpResponse r = os::HttpGet(server.base() + QStringLiteral("/file"), {"Accept: text/html, */*", "User-Agent: Probe/1.0"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const QList<TestHttpServer::Request> requests = server.requestsTo("/file");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QByteArray("GET"));
    // The recorded header map is looked up by lower-case name, so the check does not depend on the
    // case the client sends.
    EXPECT_EQ(requests[0].headers.value("accept"), QByteArray("text/html, */*"));
    EXPECT_EQ(requests[0].headers.value("user-agent"), QByteArray("Probe/1.0"));
    // Counting in the raw request catches a default header sent alongside the given one; the
    // leading newline skips the request line.
    EXPECT_EQ(requests[0].raw.toLower().count("\naccept:"), 1);
    EXPECT_EQ(requests[0].raw.toLower().count("\nuser-agent:"), 1);
}

TEST(HttpGet, RefusesABodyLargerThanItsLimit)
{
    TestHttpServer server;
    server.route("/file", [](const TestHttpServer::Request&) { return Answer(200, kBody); });
    os::HttpGetOptions options;
    // 1000 is far below the 100003-byte body, so the call must fail and keep no more than the
    // limit.
    options.maxBodyBytes = 1000;
    const os::HttpResponse r = os::HttpGet(server.base() + QStringLiteral("/file"), {}, options);
    EXPECT_FALSE(r.ok);
    EXPECT_LE(r.body.size(), 1000);
    // A limit equal to the exact body size passes, so the bound is inclusive.
    options.maxBodyBytes = kBody.size();
    EXPECT_TRUE(os::HttpGet(server.base() + QStringLiteral("/file"), {}, options).ok);
}

TEST(HttpGet, IgnoresProxySettingsOfTheEnvironment)
{
    TestHttpServer server;
    TestHttpServer proxy;
    server.route("/file", [](const TestHttpServer::Request&) { return Answer(200, "direct"); });
    // The proxy's distinct body shows which server answered if the client went through it.
    proxy.route("", [](const TestHttpServer::Request&) { return Answer(200, "through the proxy"); });
    const QByteArray proxyAddress = proxy.base().toUtf8();
    qputenv("http_proxy", proxyAddress);
    qputenv("HTTP_PROXY", proxyAddress);
    qputenv("all_proxy", proxyAddress);
    const os::HttpResponse r = os::HttpGet(server.base() + QStringLiteral("/file"), {});
    // Cleared right after the call, before the checks, so later tests in the same process do not
    // inherit them.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    qunsetenv("all_proxy");
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.body, QByteArray("direct"));
    EXPECT_TRUE(proxy.requests().isEmpty());
}

TEST(HttpGet, RefusesOtherSchemes)
{
    // A non-http address fails with an error text and an empty body.
    const os::HttpResponse r = os::HttpGet(QStringLiteral("file:///etc/hostname"), {});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_FALSE(r.error.isEmpty());
}

} // namespace

namespace {

// The streamed call: what the receiver and the progress callback saw.
struct Streamed {
    os::HttpStreamResult result;
    qint64 handedOver = 0;             // body bytes given to the receiver
    int progressWhileWaiting = 0;      // progress calls after the last piece, before the end
};

// Runs HttpGetStream against /file and records what the callbacks saw. receive sums the bytes and
// marks the total at the latest piece. progress counts the calls whose received total still equals
// that mark, meaning no new data came. Each new piece resets the count, so it ends as the number
// of progress calls after the last piece.
Streamed Stream(const TestHttpServer& server, const os::HttpGetOptions& options)
{
    Streamed s;
    os::HttpStream stream;
    // Starts at -1 so that a progress call reporting 0 before any piece is not counted as waiting.
    qint64 atLastPiece = -1;
    stream.receive = [&](const char*, qint64 size) {
        s.handedOver += size;
        s.progressWhileWaiting = 0;
        atLastPiece = s.handedOver;
        return true;
    };
    stream.progress = [&](qint64 received, qint64) {
        if (received == atLastPiece)
            ++s.progressWhileWaiting;
        return true;
    };
    s.result = os::HttpGetStream(server.base() + QStringLiteral("/file"), {}, stream, options);
    return s;
}

} // namespace

TEST(HttpGetStream, RefusesAnAnnouncedLengthOverTheLimitBeforeAnyBody)
{
    TestHttpServer server;
    server.route("/file", [](const TestHttpServer::Request&) {
        TestHttpServer::Response r = Answer(200, kBody);
        // The announced length says 5000 while the actual body is longer. The call must fail on
        // the announcement alone, before any body byte is handed over.
        r.announcedLength = 5000;
        return r;
    });
    os::HttpGetOptions options;
    // One byte under the announcement: 5000 > 4999 is refused, and the error text quotes both
    // numbers.
    options.maxBodyBytes = 4999;
    const Streamed s = Stream(server, options);
    EXPECT_FALSE(s.result.ok);
    EXPECT_EQ(s.result.error.toStdString(), "the response announces 5000 bytes, more than 4999");
    EXPECT_EQ(s.handedOver, 0);
    EXPECT_EQ(s.result.received, 0);
}

TEST(HttpGetStream, AbandonsAStalledBodyAndReportsProgressWhileItWaits)
{
    TestHttpServer server;
    server.route("/file", [](const TestHttpServer::Request&) {
        TestHttpServer::Response r = Answer(200, kBody);
        r.held = [] { return true; };  // the first piece, then nothing
        return r;
    });
    os::HttpGetOptions options;
    options.lowSpeedSeconds = 3;
    const Streamed s = Stream(server, options);
    EXPECT_FALSE(s.result.ok);
    // The failure must come from the stall, not from a callback cancelling, which would set
    // cancelled.
    EXPECT_FALSE(s.result.cancelled);
    EXPECT_TRUE(s.result.error.startsWith(QStringLiteral("Operation too slow"))) << s.result.error.toStdString();
    EXPECT_GT(s.handedOver, 0);
    EXPECT_LT(s.handedOver, kBody.size());
    // received counts exactly the bytes the receiver got, none dropped or extra.
    EXPECT_EQ(s.result.received, s.handedOver);
    // Nothing arrived for the seconds before the stall ended it; the caller heard of it meanwhile.
    EXPECT_GE(s.progressWhileWaiting, 2);
}
