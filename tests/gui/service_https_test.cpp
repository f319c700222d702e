// The login window against a service host behind HTTPS: nginx terminates TLS with certificates of
// an authority the test makes, trusted as a user trusts a company's authority (in the user's NSS
// database, which the browser reads), and passes the requests on to the fixture's server. A good
// certificate shows the welcome page, takes the check's post and lets the command addresses steer
// the window; an expired one, or one for another host, is refused with the certificate message and
// never reaches the host. The update downloads, trusting the same authority in the system store,
// take what the browser takes and refuse what it refuses, OpenSSL's verification notwithstanding.

#include "Main.h"
#include "browser_session.h"
#include "client_fixture.h"
#include "f_login.h"
#include "process_test_support.h"
#include "services.h"
#include "update_download.h"
#include "web_servers.h"
#include "product/product.h"
#include "vcl/controls.h"

#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <thread>

namespace {
const QByteArray kWelcomePath = "/brevmontvip/plugin/vipwelc.asp";
const QString kCompleteText = QStringLiteral("检查更新完成");
const QString kRefusalText = QStringLiteral("无法安全地连接到 127.0.0.1");

// A port nothing listens on just now.
int FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class ServiceHttpsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<SystemTrustStore> systemTrust;  // the downloads' trust in the test's authority
    std::unique_ptr<GuiFixture> f;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<BrowserSession> session;  // writes the browser's quiet records
    QPointer<Tfm_login> login;
    QPointer<TFormMain> mainWindow;

    bool sawRefusal() const
    {
        return std::any_of(f->boxes.begin(), f->boxes.end(), [](const MessageBoxRequest& box) { return box.text.startsWith(kRefusalText); });
    }

    void showLogin(const QString& kind)
    {
        SetServiceHost(QStringLiteral("https://127.0.0.1:%1").arg(ports[kind]));
        login = new Tfm_login(nullptr);
        login->show();
    }
    QMap<QString, int> ports;  // certificate kind → nginx's port

    // An update download from the service host, on a thread whose system store trusts the test's
    // authority as an administrator's machine would; why it failed, or why it could not run.
    QString updateDownloadFailure(const QString& serviceBaseUrl, bool* ran)
    {
        QString why;
        *ran = false;
        std::thread([&] {
            why = systemTrust->EnterOnThisThread();
            *ran = why.isEmpty();
            if (*ran && DownloadAndPlaceUpdate(serviceBaseUrl, QByteArray(), &why))
                why.clear();
        }).join();
        return why;
    }

private slots:
    void initTestCase()
    {
        certificates = std::make_unique<TestCertificates>(QStringLiteral("IP:127.0.0.1,DNS:localhost"));
        QVERIFY2(certificates->Problem().isEmpty(), qPrintable(certificates->Problem()));
        systemTrust = std::make_unique<SystemTrustStore>(certificates->CaFile());
        QVERIFY2(systemTrust->Problem().isEmpty(), qPrintable(systemTrust->Problem()));
    }

    void init()
    {
        f = std::make_unique<GuiFixture>();
        QDir(f->dir.path()).mkpath(QStringLiteral("log"));
        // The browser reads the user's database once, at its first secure connection: every
        // test's home holds it, whichever test that is.
        const QString trusted = TrustInNssDatabase(f->dir.path(), certificates->CaFile());
        QVERIFY2(trusted.isEmpty(), qPrintable(trusted));
        f->server.page(kWelcomePath, "<html><head><title>Welcome</title></head><body>welcome"
                                     "<script>setTimeout(function(){location.href='../system/updatecomplete.asp';},20)</script>"
                                     "</body></html>");
        f->server.page("/brevmontvip/system/updatecomplete.asp", "<html><body>done</body></html>");
        f->server.page("/brevmontvip/system/chkupdate.asp", "<html><body>checking</body></html>");
        QString servers;
        for (const QString& kind : QStringList{QStringLiteral("good"), QStringLiteral("expired"), QStringLiteral("other-name")}
                                       + TestCertificates::kBrowserRefusedKinds) {
            ports[kind] = FreePort();
            servers += QStringLiteral("  server { listen 127.0.0.1:%1 ssl; ssl_certificate %2; ssl_certificate_key %3;\n"
                                      "    location / { proxy_pass %4; proxy_set_header X-Scheme $scheme; } }\n")
                           .arg(ports[kind])
                           .arg(certificates->CertFile(kind), certificates->KeyFile(kind), f->server.base());
        }
        nginx = std::make_unique<NginxServer>();
        const QString started = nginx->Start(servers);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        session = std::make_unique<BrowserSession>();
        session->Open();
        QString error;
        QVERIFY2(ClientFixture::OpenSettings(*f, QStringLiteral("x"), true, &error), qPrintable(error));
    }

    void cleanup()
    {
        ClientFixture::CloseSettings();
        delete login.data();  // pages before the profile
        delete mainWindow.data();
        const QString folder = BrowserSession::Folder();
        session.reset();
        QVERIFY(QTest::qWaitFor([&] { return QDir(folder).removeRecursively(); }, 5000));
        nginx.reset();
        f.reset();
    }

    void trustedHostShowsTheWelcomePageAndSteersTheWindow()
    {
        showLogin(QStringLiteral("good"));
        PATIENT_VERIFY(f->sawBox(kCompleteText));
        const QList<TestHttpServer::Request> welcome = f->server.requestsTo(kWelcomePath);
        QCOMPARE(welcome.size(), 1);
        QCOMPARE(welcome[0].headers.value("x-scheme"), QByteArray("https"));
        // The command's page itself loads after the command was taken.
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/updatecomplete.asp", GuiFixture::kPatienceMs));
        QVERIFY(!sawRefusal());
        QVERIFY(login->Button1->isEnabled());
        // The check posts the machine's identification to the service base address: over HTTPS.
        QVERIFY(ServiceBaseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));
        login->PostForm(login->IE1, ServiceBaseUrl() + QStringLiteral("system/chkupdate.asp"), "machid=M&macstr=A&cip=10.0.0.1&appversion=1");
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/chkupdate.asp", GuiFixture::kPatienceMs));
        const TestHttpServer::Request check = f->server.requestsTo("/brevmontvip/system/chkupdate.asp").value(0);
        QCOMPARE(check.method, QByteArray("POST"));
        QCOMPARE(check.body, QByteArray("machid=M&macstr=A&cip=10.0.0.1&appversion=1"));
        QCOMPARE(check.headers.value("x-scheme"), QByteArray("https"));

        // The update downloads take the certificate too, under the host's name as well: they ask
        // the host for the first signature (none is published here).
        bool ran = false;
        const QString why = updateDownloadFailure(QStringLiteral("https://localhost:%1/brevmontvip/").arg(ports[QStringLiteral("good")]), &ran);
        if (!ran)
            QSKIP(qPrintable(why));
        QVERIFY2(why.endsWith(QStringLiteral("/appupdate/ZorvikUP.zip.minisig: HTTP status 404")), qPrintable(why));
        QCOMPARE(f->server.requestsTo("/brevmontvip/appupdate/ZorvikUP.zip.minisig").size(), 1);
    }

    void shippedSettingsSignInOverHttps()
    {
        // What a build for this host ships, made by the build's own rule: the main window goes to
        // the host over HTTPS, not to a host named "https".
        const QString host = QStringLiteral("https://127.0.0.1:%1").arg(ports[QStringLiteral("good")]);
        SetServiceHost(host);
        QString error;
        QVERIFY2(ClientFixture::OpenShippedSettings(*f, host, &error), qPrintable(error));
        f->server.page(kWelcomePath, "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        f->server.page("/brevmontvip/system/", "<html><head><title>System</title></head><body>system</body></html>");
        mainWindow = ClientFixture::SignIn(*f, ClientFixture::ShippedPassword());
        QVERIFY(mainWindow);
        QCOMPARE(mainWindow->FServerUrl, host);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        QCOMPARE(f->server.requestsTo("/brevmontvip/system/").value(0).headers.value("x-scheme"), QByteArray("https"));
        QVERIFY(!sawRefusal());
        QVERIFY(f->boxes.isEmpty());
    }

    void badCertificateIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        // false: the browser's TLS cannot use the certificate's key, so the connection fails before
        // any certificate question (no refusal box; the host logs the failed handshake).
        QTest::addColumn<bool>("certificateQuestion");
        QTest::newRow("expired") << QStringLiteral("expired") << true;
        QTest::newRow("another host's") << QStringLiteral("other-name") << true;
        // The certificates that OpenSSL verifies and the browser refuses.
        for (const QString& kind : TestCertificates::kBrowserRefusedKinds)
            QTest::newRow(qPrintable(kind)) << kind << !kind.endsWith(QLatin1String("-key"));
    }

    void badCertificateIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(bool, certificateQuestion);
        showLogin(kind);
        if (certificateQuestion) {
            PATIENT_VERIFY(sawRefusal());
            const QString log = QString::fromUtf8(ReadFile(QDir(f->path(QStringLiteral("log"))).entryInfoList(QDir::Files).value(0).filePath()));
            QVERIFY2(log.contains(QStringLiteral("Certificate refused: 127.0.0.1")), qPrintable(log));
        } else {
            PATIENT_VERIFY(ReadFile(nginx->Dir() + QStringLiteral("/error.log")).contains("SSL_do_handshake() failed"));
        }
        // The update downloads refuse the same certificate, before they ask the host for anything.
        bool ran = false;
        const QString why = updateDownloadFailure(ServiceBaseUrl(), &ran);
        if (!ran)
            QSKIP(qPrintable(why));
        const QString refusal = kind == QLatin1String("expired") ? QStringLiteral("certificate has expired")
                                                                 : QStringLiteral("the certificate of 127.0.0.1:%1 is refused: ").arg(ports[kind]);
        QVERIFY2(why.contains(refusal), qPrintable(why));
        // Nothing went through: no page, no download, no plain-HTTP second try.
        QVERIFY(f->server.requests().isEmpty());
        QVERIFY(!nginx->AccessLog().contains(QStringLiteral(" 200 ")));
        QVERIFY(!f->sawBox(kCompleteText));
    }

    void mainWindowRefusesABadCertificate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("expired") << QStringLiteral("expired");
        QTest::newRow("another host's") << QStringLiteral("other-name");
    }

    void mainWindowRefusesABadCertificate()
    {
        // The sign-in goes through the trusted host; the customer's application after it sits
        // behind the bad certificate.
        QFETCH(QString, kind);
        f->server.page(kWelcomePath, "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        SetServiceHost(QStringLiteral("https://127.0.0.1:%1").arg(ports[QStringLiteral("good")]));
        const QString serverUrl = QStringLiteral("https://127.0.0.1:%1").arg(ports[kind]);
        QString error;
        QVERIFY2(ClientFixture::OpenSettingsFor(*f, serverUrl, &error), qPrintable(error));
        mainWindow = ClientFixture::SignIn(*f);
        QVERIFY(mainWindow);
        QCOMPARE(mainWindow->FServerUrl, serverUrl);
        PATIENT_VERIFY(sawRefusal());
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].caption, product::kErrorCaption);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        // Nothing went through to the application: no page, no plain-HTTP second try.
        QVERIFY(f->server.requestsTo("/brevmontvip/system/").isEmpty());
        QVERIFY(!nginx->AccessLog().contains(QStringLiteral("/brevmontvip/system/")));
        QVERIFY(mainWindow->isVisible());
        const QString log = QString::fromUtf8(ReadFile(QDir(f->path(QStringLiteral("log"))).entryInfoList(QDir::Files).value(0).filePath()));
        QVERIFY2(log.contains(QStringLiteral("Certificate refused: 127.0.0.1: ")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("/brevmontvip/")), qPrintable(log));  // the host, not the address
    }
};

QTEST_MAIN(ServiceHttpsTest)
#include "service_https_test.moc"
