// The browser and the update downloads behind the desktop's proxy. The test program moves into a
// network namespace of its own before its browser starts; the service host (nginx, over HTTP and
// over HTTPS with an authority the test makes, trusted in the user's NSS database and in the
// machine's store) sits off loopback in a second namespace, behind a veth, reachable directly and
// by the name updates.zorvik.test (the program's own /etc/hosts, in a mount namespace of its own).
// The proxies (tinyproxy) run beside the program: one with Basic authentication, two open ones.

#include "browser_session.h"
#include "client_fixture.h"
#include "f_login.h"
#include "network_namespace.h"
#include "process_test_support.h"
#include "services.h"
#include "update_download.h"
#include "web_servers.h"
#include "vcl/browser.h"
#include "vcl/browser_dialogs.h"

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <sched.h>
#include <sys/mount.h>

namespace {
const QString kUser = QStringLiteral("clerk");
const QString kPassword = QStringLiteral("Pr0xy-s3cret");
const QString kHostName = QStringLiteral("updates.zorvik.test");
const QString kWelcomePath = QStringLiteral("/brevmontvip/plugin/vipwelc.asp");
const QString kSignaturePath = QStringLiteral("/brevmontvip/appupdate/ZorvikUP.zip.minisig");
const QString kWelcomeTitle = QStringLiteral("Welcome through the proxy");
// The open proxies of the route table, and what each one's log names it.
const QString kProxyA = QStringLiteral("127.0.0.1:3129");
const QString kProxyB = QStringLiteral("127.0.0.1:3130");

using Settings = QList<QPair<QByteArray, QByteArray>>;

// Every variable that the browser's proxy configuration or its desktop detection reads.
const QList<QByteArray> kReadVariables = {
    "http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "auto_proxy", "socks_server", "socks_version",
    "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY", "AUTO_PROXY", "SOCKS_SERVER", "SOCKS_VERSION",
    "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_SESSION_VERSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDEHOME",
    "GSETTINGS_BACKEND"};

// Sets a row's variables (every other one the browser reads unset) until it ends.
class DesktopEnvironment {
public:
    explicit DesktopEnvironment(const Settings& values)
    {
        for (const QByteArray& name : kReadVariables) {
            if (qEnvironmentVariableIsSet(name.constData()))
                FSaved.append({name, qgetenv(name.constData())});
            qunsetenv(name.constData());
        }
        for (const auto& [name, value] : values)
            qputenv(name.constData(), value);
    }
    ~DesktopEnvironment()
    {
        for (const QByteArray& name : kReadVariables)
            qunsetenv(name.constData());
        for (const auto& [name, value] : FSaved)
            qputenv(name.constData(), value);
    }

private:
    Settings FSaved;
};

// How a request to the host went, by its witnesses: the log of each open proxy and the host's.
struct Witnesses {
    QString a, b, host;
};
} // namespace


class BrowserProxyTest : public QObject {
    Q_OBJECT

    QString unavailable;
    std::unique_ptr<NetworkNamespace> host;
    QTemporaryDir site;
    QTemporaryDir machine;  // the program's /etc/hosts
    std::unique_ptr<SystemTrustStore> machineTrust;  // the program's certificate store
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<TinyProxy> proxy, proxyA, proxyB;
    std::unique_ptr<GuiFixture> f;
    std::unique_ptr<BrowserSession> session;
    QPointer<Tfm_login> login;

    Witnesses seen() const { return {proxyA->Log(), proxyB->Log(), nginx->AccessLog()}; }
    // What the witnesses saw since before; the host writes its record just after it answered,
    // so it is given a moment for the request of path.
    Witnesses since(const Witnesses& before, const QString& path) const
    {
        WaitUntil([&] { return nginx->AccessLog().mid(before.host.size()).contains(u' ' + path + u' '); }, 5000);
        const Witnesses now = seen();
        return {now.a.mid(before.a.size()), now.b.mid(before.b.size()), now.host.mid(before.host.size())};
    }

    // The route a request for path took: "A" or "B" (that proxy carried it to the host), "direct"
    // (the host got it and no proxy saw it), else a description of what each witness saw.
    static QString RouteOf(const Witnesses& w, const QString& scheme, const QString& hostName, const QString& path)
    {
        const QString proxied = scheme == QLatin1String("https") ? QStringLiteral("CONNECT %1:443 ").arg(hostName)
                                                                 : QStringLiteral("GET http://%1%2 ").arg(hostName, path);
        const bool hostGot = w.host.contains(u' ' + path + u' ');
        const bool viaTinyproxy = w.host.contains(QRegularExpression(QRegularExpression::escape(path) + QStringLiteral(" \\d+ via=1\\.[01] tinyproxy ")));
        const bool byA = w.a.contains(proxied), byB = w.b.contains(proxied);
        if (hostGot && byA != byB && (scheme == QLatin1String("https") || viaTinyproxy))
            return byA ? QStringLiteral("A") : QStringLiteral("B");
        if (hostGot && !byA && !byB && !viaTinyproxy)
            return QStringLiteral("direct");
        if (!hostGot && !w.a.contains(hostName) && !w.b.contains(hostName))
            return QStringLiteral("nowhere");
        return QStringLiteral("unclear: host saw\n%1\nA saw\n%2\nB saw\n%3").arg(w.host, w.a, w.b);
    }

    void startBrowser()
    {
        session = std::make_unique<BrowserSession>();
        session->Open();
    }

private slots:
    void initTestCase()
    {
        unavailable = NetworkNamespace::Unavailable();
        if (!unavailable.isEmpty())
            return;
        // Threads and processes made from here on, the browser's among them, inherit both.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            unavailable = QStringLiteral("no network and mount namespace of the program's own");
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

        // The host by name, and its authority trusted by the machine, for this program only.
        certificates = std::make_unique<TestCertificates>(QStringLiteral("IP:10.77.3.2,DNS:") + kHostName);
        QVERIFY2(certificates->Problem().isEmpty(), qPrintable(certificates->Problem()));
        machineTrust = std::make_unique<SystemTrustStore>(certificates->CaFile());
        QVERIFY2(machineTrust->Problem().isEmpty(), qPrintable(machineTrust->Problem()));
        WriteFile(machine.filePath(QStringLiteral("hosts")), ReadFile(QStringLiteral("/etc/hosts")) + "\n10.77.3.2 " + kHostName.toUtf8() + "\n");
        QVERIFY(::mount(QFile::encodeName(machine.filePath(QStringLiteral("hosts"))).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
        QVERIFY(::mount(QFile::encodeName(machineTrust->Folder()).constData(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) == 0);

        QVERIFY(QDir().mkpath(site.filePath(QStringLiteral("brevmontvip/plugin"))));
        WriteFile(site.filePath(QStringLiteral("brevmontvip/plugin/vipwelc.asp")),
                  "<html><head><title>" + kWelcomeTitle.toUtf8() + "</title></head><body>welcome</body></html>");
        // A PAC file that sends everything through proxy B.
        WriteFile(site.filePath(QStringLiteral("proxy.pac")), "function FindProxyForURL(url, host) { return 'PROXY " + kProxyB.toUtf8() + "'; }\n");
        nginx = std::make_unique<NginxServer>();
        QString started = nginx->Start(QStringLiteral("  types { text/html asp; application/x-ns-proxy-autoconfig pac; }\n"
                                                      "  server { listen 10.77.3.2:80; root %1; }\n"
                                                      "  server { listen 10.77.3.2:443 ssl; ssl_certificate %2; ssl_certificate_key %3; root %1; }\n")
                                           .arg(site.path(), certificates->CertFile(QStringLiteral("good")), certificates->KeyFile(QStringLiteral("good"))),
                                       host->ExecPrefix());
        QVERIFY2(started.isEmpty(), qPrintable(started));
        proxy = std::make_unique<TinyProxy>();
        started = proxy->Start(QStringLiteral("127.0.0.1"), 3128, QStringLiteral("127.0.0.1"), kUser, kPassword);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        proxyA = std::make_unique<TinyProxy>();
        started = proxyA->Start(QStringLiteral("127.0.0.1"), 3129, QStringLiteral("127.0.0.1"));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        proxyB = std::make_unique<TinyProxy>();
        started = proxyB->Start(QStringLiteral("127.0.0.1"), 3130, QStringLiteral("127.0.0.1"));
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    void init()
    {
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        f = std::make_unique<GuiFixture>();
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
        proxyB.reset();
        proxyA.reset();
        proxy.reset();
        nginx.reset();
        host.reset();
    }

    void welcomePageComesThroughTheProxyAfterItsSignIn()
    {
        const DesktopEnvironment desktop(Settings{{"http_proxy", "http://127.0.0.1:3128"}});
        startBrowser();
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
        PATIENT_COMPARE(login->IE1->title(), kWelcomeTitle);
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

    // One route for both stacks: under each row's settings, set before the browser's profile
    // starts, the login window loads the welcome page and then the update downloads start from
    // the same host; the proxies' logs and the host's show which way each request went.
    void browserAndDownloadsTakeOneRoute_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<Settings>("environment");
        QTest::addColumn<QByteArray>("kioslaverc");  // ~/.config/kioslaverc
        QTest::addColumn<QByteArray>("gsettings");   // GSettings' keyfile, ~/.config/glib-2.0/settings/keyfile
        QTest::addColumn<QString>("route");          // "direct", "A" or "B"
        QTest::addColumn<QString>("refusal");        // what the downloads' record says instead of going anywhere
        QTest::addColumn<QByteArray>("flags");       // the browser's switches, QTWEBENGINE_CHROMIUM_FLAGS

        const QByteArray a = "http://" + kProxyA.toUtf8(), b = "http://" + kProxyB.toUtf8();
        const QString ip = QStringLiteral("10.77.3.2");
        const Settings none;
        QTest::newRow("http_proxy, http host") << "http" << ip << Settings{{"http_proxy", a}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("http_proxy only, https host") << "https" << ip << Settings{{"http_proxy", a}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("https_proxy, https host") << "https" << ip << Settings{{"http_proxy", b}, {"https_proxy", a}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("all_proxy alone") << "http" << ip << Settings{{"all_proxy", a}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("all_proxy over http_proxy") << "https" << ip << Settings{{"all_proxy", a}, {"http_proxy", b}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        // The browser drops the scheme of all_proxy: socks5:// names an HTTP proxy there.
        QTest::newRow("all_proxy written as SOCKS") << "http" << ip << Settings{{"all_proxy", "socks5://" + kProxyA.toUtf8()}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("no_proxy host with another port") << "http" << ip << Settings{{"http_proxy", a}, {"no_proxy", "10.77.3.2:8080"}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("no_proxy host with its port") << "http" << ip << Settings{{"http_proxy", a}, {"no_proxy", "10.77.3.2:80"}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("no_proxy network") << "https" << ip << Settings{{"https_proxy", a}, {"no_proxy", "192.0.2.0/24,10.77.0.0/16"}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("no_proxy domain") << "http" << kHostName << Settings{{"http_proxy", a}, {"no_proxy", ".zorvik.test"}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("no_proxy suffix of a name") << "http" << kHostName << Settings{{"http_proxy", a}, {"no_proxy", "vik.test"}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("no_proxy other name") << "http" << kHostName << Settings{{"http_proxy", a}, {"no_proxy", "other.zorvik.test"}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("no_proxy every host") << "https" << kHostName << Settings{{"https_proxy", a}, {"no_proxy", "*"}} << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("upper case") << "https" << ip << Settings{{"HTTPS_PROXY", a}, {"NO_PROXY", "10.77.3.2:80"}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("lower case wins") << "http" << ip << Settings{{"http_proxy", a}, {"HTTP_PROXY", b}} << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("auto_proxy, a PAC file") << "http" << ip << Settings{{"auto_proxy", "http://10.77.3.2/proxy.pac"}, {"http_proxy", a}}
                                                << QByteArray() << QByteArray() << "B"
                                                << "the proxy configuration auto_proxy=http://10.77.3.2/proxy.pac (a PAC file) cannot be followed by the downloads" << QByteArray();
        // This build of the browser has no GSettings reader: on GNOME it reads the environment.
        QTest::newRow("GNOME settings") << "http" << ip
                                        << Settings{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", "keyfile"}, {"http_proxy", a}}
                                        << QByteArray()
                                        << QByteArray("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=3130\n") << "A" << "" << QByteArray();
        const QByteArray kdeDesktop = "KDE";
        QTest::newRow("KDE kioslaverc") << "http" << ip << Settings{{"XDG_CURRENT_DESKTOP", kdeDesktop}, {"KDE_SESSION_VERSION", "5"}, {"http_proxy", a}}
                                        << QByteArray("[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 3130\nhttpsProxy=http://127.0.0.1 3130\n")
                                        << QByteArray() << "B" << "" << QByteArray();
        QTest::newRow("KDE kioslaverc exception") << "https" << kHostName
                                                  << Settings{{"XDG_CURRENT_DESKTOP", kdeDesktop}, {"KDE_SESSION_VERSION", "5"}, {"https_proxy", a}}
                                                  << QByteArray("[Proxy Settings]\nNoProxyFor=zorvik.test\nProxyType=1\nhttpsProxy=http://127.0.0.1:3130\n")
                                                  << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("KDE without a proxy") << "http" << ip << Settings{{"XDG_CURRENT_DESKTOP", kdeDesktop}, {"KDE_SESSION_VERSION", "5"}, {"http_proxy", a}}
                                             << QByteArray("[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 3130\n") << QByteArray() << "direct" << "" << QByteArray();
        QTest::newRow("KDE without kioslaverc") << "http" << ip << Settings{{"XDG_CURRENT_DESKTOP", kdeDesktop}, {"KDE_SESSION_VERSION", "5"}, {"http_proxy", a}}
                                                << QByteArray() << QByteArray() << "A" << "" << QByteArray();
        QTest::newRow("nothing configured") << "https" << ip << none << QByteArray() << QByteArray() << "direct" << "" << QByteArray();
        // The browser's switches win over the desktop's configuration; they name proxy B for https only.
        const QByteArray flags = "--proxy-server=https=" + kProxyB.toUtf8() + " --proxy-bypass-list=" + kHostName.toUtf8();
        QTest::newRow("browser switch, https host") << "https" << ip << Settings{{"https_proxy", a}, {"all_proxy", a}} << QByteArray() << QByteArray() << "B" << "" << flags;
        QTest::newRow("browser switch, its bypass list") << "https" << kHostName << Settings{{"https_proxy", a}} << QByteArray() << QByteArray() << "direct" << "" << flags;
        QTest::newRow("browser switch, no proxy for http") << "http" << ip << Settings{{"http_proxy", a}} << QByteArray() << QByteArray() << "direct" << "" << flags;
    }

    void browserAndDownloadsTakeOneRoute()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, hostName);
        QFETCH(Settings, environment);
        QFETCH(QByteArray, kioslaverc);
        QFETCH(QByteArray, gsettings);
        QFETCH(QString, route);
        QFETCH(QString, refusal);
        QFETCH(QByteArray, flags);
        if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") != flags)
            QSKIP("needs other switches of the browser, set before it starts (browser_proxy_switch_test)");
        const QString home = f->dir.path();  // the fixture's HOME
        if (!kioslaverc.isEmpty()) {
            QVERIFY(QDir().mkpath(home + QStringLiteral("/.config")));
            WriteFile(home + QStringLiteral("/.config/kioslaverc"), kioslaverc);
        }
        if (!gsettings.isEmpty()) {
            QVERIFY(QDir().mkpath(home + QStringLiteral("/.config/glib-2.0/settings")));
            WriteFile(home + QStringLiteral("/.config/glib-2.0/settings/keyfile"), gsettings);
        }
        if (scheme == QLatin1String("https")) {
            const QString trusted = TrustInNssDatabase(home, certificates->CaFile());
            QVERIFY2(trusted.isEmpty(), qPrintable(trusted));
        }
        const DesktopEnvironment desktop(environment);
        if (!gsettings.isEmpty()) {
            // The desktop's own setting, as GNOME's programs read it, names the other proxy.
            QProcess gsettingsTool;
            gsettingsTool.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port")});
            QVERIFY(gsettingsTool.waitForFinished(30000));
            QCOMPARE(gsettingsTool.readAllStandardOutput().trimmed(), QByteArray("3130"));
        }
        const QString base = QStringLiteral("%1://%2/brevmontvip/").arg(scheme, hostName);

        Witnesses before = seen();
        startBrowser();
        SetServiceHost(scheme == QLatin1String("https") ? QStringLiteral("https://") + hostName : hostName);
        login = new Tfm_login(nullptr);
        login->show();
        PATIENT_COMPARE(login->IE1->title(), kWelcomeTitle);
        const QString browserWent = RouteOf(since(before, kWelcomePath), scheme, hostName, kWelcomePath);
        // The browser ends first, so that nothing of its own (an icon, a tunnel) mixes with the download.
        delete login.data();
        session.reset();

        before = seen();
        QString why;
        QVERIFY(!DownloadAndPlaceUpdate(base, "RWQ", &why));  // nothing is published: the signature's 404 ends it
        const QString downloadWent = RouteOf(since(before, kSignaturePath), scheme, hostName, kSignaturePath);

        QCOMPARE(browserWent, route);
        if (refusal.isEmpty()) {
            QVERIFY2(downloadWent == route, qPrintable(QStringLiteral("the download went %1, not %2: %3").arg(downloadWent, route, why)));
            QVERIFY2(why.contains(QStringLiteral("HTTP status 404")), qPrintable(why));
        } else {
            QCOMPARE(downloadWent, QStringLiteral("nowhere"));
            QCOMPARE(why, base + QStringLiteral("appupdate/ZorvikUP.zip.minisig: ") + refusal);
        }
        QVERIFY(f->boxes.isEmpty());
    }
};

QTEST_MAIN(BrowserProxyTest)
#include "browser_proxy_test.moc"
