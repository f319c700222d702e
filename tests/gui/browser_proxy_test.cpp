// The browser behind the desktop's proxy. The test program moves into a network namespace of its
// own before its browser starts; the service host (nginx) sits off loopback in a second namespace,
// behind a veth, and the proxy (tinyproxy, with Basic authentication) runs beside the program. The
// proxy is given as the desktop gives it, in http_proxy, and the browser asks for its credentials
// with the proxy sign-in prompt.

#include "browser_session.h"
#include "client_fixture.h"
#include "f_login.h"
#include "network_namespace.h"
#include "process_test_support.h"
#include "services.h"
#include "web_servers.h"
#include "vcl/browser.h"
#include "vcl/browser_dialogs.h"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <sched.h>

namespace {
const QString kUser = QStringLiteral("clerk");
const QString kPassword = QStringLiteral("Pr0xy-s3cret");
} // namespace

class BrowserProxyTest : public QObject {
    Q_OBJECT

    QString unavailable;
    std::unique_ptr<NetworkNamespace> host;
    QTemporaryDir site;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<TinyProxy> proxy;
    std::unique_ptr<GuiFixture> f;
    std::unique_ptr<BrowserSession> session;
    QPointer<Tfm_login> login;

private slots:
    void initTestCase()
    {
        unavailable = NetworkNamespace::Unavailable();
        if (!unavailable.isEmpty())
            return;
        // Threads made from here on, the browser's among them, inherit the namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            unavailable = QStringLiteral("no network namespace of the program's own");
            return;
        }
        host = std::make_unique<NetworkNamespace>(QStringLiteral("host"));
        QVERIFY2(host->Made(), qPrintable(host->LastError()));
        QString error;
        for (const QString& words : {QStringLiteral("link set lo up"),
                                     QStringLiteral("link add zb0 type veth peer name zh0 netns ") + host->Name(),
                                     QStringLiteral("address add 10.77.3.1/24 dev zb0"), QStringLiteral("link set zb0 up")})
            QVERIFY2(RunIp(words.split(u' '), &error) == 0, qPrintable(words + QStringLiteral(": ") + error));
        QVERIFY2(host->Ip(QStringLiteral("address add 10.77.3.2/24 dev zh0")) && host->Ip(QStringLiteral("link set zh0 up"))
                     && host->Ip(QStringLiteral("link set lo up")),
                 qPrintable(host->LastError()));

        QVERIFY(QDir().mkpath(site.filePath(QStringLiteral("brevmontvip/plugin"))));
        WriteFile(site.filePath(QStringLiteral("brevmontvip/plugin/vipwelc.asp")),
                  "<html><head><title>Welcome through the proxy</title></head><body>welcome</body></html>");
        nginx = std::make_unique<NginxServer>();
        QString started = nginx->Start(QStringLiteral("  server { listen 10.77.3.2:80; root %1; default_type text/html; }\n").arg(site.path()),
                                       host->ExecPrefix());
        QVERIFY2(started.isEmpty(), qPrintable(started));
        proxy = std::make_unique<TinyProxy>();
        started = proxy->Start(QStringLiteral("127.0.0.1"), 3128, QStringLiteral("127.0.0.1"), kUser, kPassword);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // As the desktop gives it; read by the browser when it starts.
        qputenv("http_proxy", "http://127.0.0.1:3128");
    }

    void init()
    {
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        f = std::make_unique<GuiFixture>();
        session = std::make_unique<BrowserSession>();
        session->Open();
        QString error;
        QVERIFY2(ClientFixture::OpenSettings(*f, QStringLiteral("x"), true, &error), qPrintable(error));
    }

    void cleanup()
    {
        BrowserDialogs::SetCredentialsHook({});
        ClientFixture::CloseSettings();
        delete login.data();
        const QString folder = BrowserSession::Folder();
        session.reset();
        QVERIFY(QTest::qWaitFor([&] { return QDir(folder).removeRecursively(); }, 5000));
        f.reset();
    }

    void cleanupTestCase()
    {
        qunsetenv("http_proxy");
        proxy.reset();
        nginx.reset();
        host.reset();
    }

    void welcomePageComesThroughTheProxyAfterItsSignIn()
    {
        QList<CredentialsRequest> asked;
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest& request, QString& user, QString& password) {
            asked.append(request);
            user = kUser;
            password = kPassword;
            return true;
        });
        SetServiceHost(QStringLiteral("10.77.3.2"));
        login = new Tfm_login(nullptr);
        login->show();
        PATIENT_COMPARE(login->IE1->title(), QStringLiteral("Welcome through the proxy"));
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked[0].proxy);
        QCOMPARE(asked[0].origin, QStringLiteral("127.0.0.1"));  // a proxy is named by its host
        // The host saw the proxy's Via header; the proxy saw the page asked for.
        const QString hostSaw = nginx->AccessLog();
        QVERIFY2(hostSaw.contains(QRegularExpression(QStringLiteral("GET /brevmontvip/plugin/vipwelc.asp 200 via=1\\.[01] tinyproxy "))),
                 qPrintable(hostSaw));
        QVERIFY2(proxy->Log().contains(QStringLiteral("GET http://10.77.3.2/brevmontvip/plugin/vipwelc.asp")), qPrintable(proxy->Log()));
        QVERIFY(f->boxes.isEmpty());
    }
};

QTEST_MAIN(BrowserProxyTest)
#include "browser_proxy_test.moc"
