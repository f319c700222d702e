// The update downloads inside a company's network. The client's namespace reaches the service
// host, off loopback in a namespace of its own, only through a proxy (tinyproxy, in a third
// namespace between the two); the host is nginx serving the published files over HTTP and over
// HTTPS with certificates of an authority the test makes, which the client's machine trusts in its
// system store (update-ca-certificates, seen only inside a mount namespace of the test's own).
// The proxy comes from the proxy variables of the environment, as the desktop gives them.

#include "minisign_tool.h"
#include "network_namespace.h"
#include "network_proxy.h"
#include "process_test_support.h"
#include "quiet_log_scope.h"
#include "test_http_server.h"
#include "update_download.h"
#include "web_servers.h"
#include "product/product.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString kHost = QStringLiteral("10.77.2.2");
const QString kOtherHost = QStringLiteral("10.77.2.3");  // a second address of the service host's machine
constexpr int kToPlainPort = 4443;      // redirects to plain HTTP
constexpr int kToOtherHostPort = 5443;  // redirects to kOtherHost
constexpr int kToCommonNameOnlyPort = 6443;  // redirects to the first of kBrowserRefusedPorts
constexpr int kBrowserRefusedPorts = 10443;  // and on: one per TestCertificates::kBrowserRefusedKinds
const QString kGate = QStringLiteral("10.77.1.1");
const QString kProxyOpen = QStringLiteral("http://10.77.1.1:3128");
const QString kProxyAuth = QStringLiteral("10.77.1.1:3129");  // Basic authentication
const QString kProxyClosed = QStringLiteral("http://10.77.1.1:3130");  // serves another network only
const QString kProxyDown = QStringLiteral("http://10.77.1.1:3999");  // nothing listens
const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("Pr0xy-s3cret");
const QStringList kProxyVariables = {"http_proxy", "https_proxy", "ftp_proxy", "no_proxy", "all_proxy", "auto_proxy", "socks_server",
                                     "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "NO_PROXY", "ALL_PROXY", "AUTO_PROXY", "SOCKS_SERVER",
                                     "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "QTWEBENGINE_CHROMIUM_FLAGS"};

// Sets the proxy variables of a case and restores the environment when it ends.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const QList<QPair<const char*, QString>>& values)
    {
        for (const QString& name : kProxyVariables) {
            const QByteArray key = name.toLatin1();
            if (qEnvironmentVariableIsSet(key.constData()))
                FSaved.append({key, qgetenv(key.constData())});
            qunsetenv(key.constData());
        }
        for (const auto& [name, value] : values)
            qputenv(name, value.toUtf8());
    }
    ~ProxyEnvironment()
    {
        for (const QString& name : kProxyVariables)
            qunsetenv(name.toLatin1().constData());
        for (const auto& [name, value] : FSaved)
            qputenv(name.constData(), value);
    }

private:
    QList<QPair<QByteArray, QByteArray>> FSaved;
};

// The three namespaces with their servers, made once for the suite.
struct Lab {
    QString problem;  // why the lab could not be made; the tests fail with it
    NetworkNamespace client{QStringLiteral("client")};
    NetworkNamespace gate{QStringLiteral("gate")};
    NetworkNamespace host{QStringLiteral("host")};
    TestCertificates certificates{QStringLiteral("IP:10.77.2.2")};
    QTemporaryDir site;     // nginx's root: brevmontvip/appupdate/ as published
    SystemTrustStore trust{certificates.CaFile()};  // the client machine's, with the test's authority
    MinisignKey key;
    NginxServer nginx;
    TinyProxy open, auth, closed;

    Lab()
    {
        for (NetworkNamespace* n : {&client, &gate, &host})
            if (!n->Made()) {
                Fail(QStringLiteral("namespace: ") + n->LastError());
                return;
            }
        if (!client.Link(QStringLiteral("zc0"), QStringLiteral("10.77.1.2/24"), gate, QStringLiteral("zg0"), QStringLiteral("10.77.1.1/24"))
            || !gate.Link(QStringLiteral("zg1"), QStringLiteral("10.77.2.1/24"), host, QStringLiteral("zh0"), QStringLiteral("10.77.2.2/24"))
            || !host.Ip(QStringLiteral("route add 10.77.1.0/24 via 10.77.2.1"))
            || !host.Ip(QStringLiteral("addr add %1/24 dev zh0").arg(kOtherHost)))
        {
            Fail(client.LastError() + gate.LastError() + host.LastError());
            return;
        }
        if (!certificates.Problem().isEmpty()) {
            Fail(certificates.Problem());
            return;
        }
        if (!trust.Problem().isEmpty()) {
            Fail(trust.Problem());
            return;
        }
        if (!Publish())
            return;
        QString started = nginx.Start(Servers(), host.ExecPrefix());
        if (started.isEmpty())
            started = open.Start(kGate, 3128, QStringLiteral("10.77.1.0/24"), {}, {}, gate.ExecPrefix());
        if (started.isEmpty())
            started = auth.Start(kGate, 3129, QStringLiteral("10.77.1.0/24"), kUser, kPassword, gate.ExecPrefix());
        if (started.isEmpty())
            started = closed.Start(kGate, 3130, QStringLiteral("192.0.2.0/24"), {}, {}, gate.ExecPrefix());
        if (!started.isEmpty())
            Fail(started);
    }

    void Fail(const QString& why) { problem = why; }

    // The four files of an update, made as "Publishing an update" says: each program copied under
    // its published name and signed under that name.
    bool Publish()
    {
        const QString dir = site.filePath(QStringLiteral("brevmontvip/appupdate"));
        QString error;
        key = MakeMinisignKey(site.path(), QStringLiteral("update"), &error);
        if (!QDir().mkpath(dir) || key.publicLine.isEmpty()) {
            Fail(QStringLiteral("the site cannot be made: ") + error);
            return false;
        }
        const QList<QPair<QString, QString>> files = {{QStringLiteral(VERSION_PROBE_newer), QStringLiteral("ZorvikUP.zip")},
                                                      {QStringLiteral(VERSION_PROBE_updater), QStringLiteral("ZorvikpatchUP.zip")}};
        for (const auto& [program, name] : files) {
            const QString published = dir + u'/' + name;
            if (!QFile::copy(program, published)) {
                Fail(QStringLiteral("cannot publish ") + name);
                return false;
            }
            const QByteArray signature = MinisignSignFile(key, published, false, &error);
            if (signature.isEmpty()) {
                Fail(error);
                return false;
            }
            WriteFile(published + QStringLiteral(".minisig"), signature);
        }
        return true;
    }

    QString Servers() const
    {
        const QString root = site.path();
        QString servers = QStringLiteral("  types { application/octet-stream zip; text/plain minisig; }\n"
                                         "  server { listen 10.77.2.2:80; root %1; autoindex off; }\n")
                              .arg(root);
        for (const auto& [port, kind] : QList<QPair<int, QString>>{{443, "good"}, {8443, "other-name"}, {9443, "expired"}})
            servers += QStringLiteral("  server { listen 10.77.2.2:%1 ssl; ssl_certificate %2; ssl_certificate_key %3; root %4; autoindex off; }\n")
                           .arg(port)
                           .arg(certificates.CertFile(kind), certificates.KeyFile(kind), root);
        for (int i = 0; i < TestCertificates::kBrowserRefusedKinds.size(); ++i)
            servers += TlsServer(QStringLiteral("10.77.2.2:%1").arg(kBrowserRefusedPorts + i), TestCertificates::kBrowserRefusedKinds[i],
                                 QStringLiteral("root %1;").arg(root));
        // Hosts that send every request on: to plain HTTP (where nothing is published), to
        // another host whose certificate has expired, or to one whose certificate only the
        // browser's checks refuse.
        servers += TlsServer(QStringLiteral("10.77.2.2:%1").arg(kToPlainPort), QStringLiteral("good"),
                             QStringLiteral("return 302 http://10.77.2.2/plain$request_uri;"));
        servers += TlsServer(QStringLiteral("10.77.2.2:%1").arg(kToOtherHostPort), QStringLiteral("good"),
                             QStringLiteral("return 302 https://%1$request_uri;").arg(kOtherHost));
        servers += TlsServer(kOtherHost + QStringLiteral(":443"), QStringLiteral("expired"), QStringLiteral("root %1;").arg(root));
        servers += TlsServer(QStringLiteral("10.77.2.2:%1").arg(kToCommonNameOnlyPort), QStringLiteral("good"),
                             QStringLiteral("return 302 https://10.77.2.2:%1$request_uri;").arg(kBrowserRefusedPorts));
        return servers;
    }

    QString TlsServer(const QString& address, const QString& kind, const QString& body) const
    {
        return QStringLiteral("  server { listen %1 ssl; ssl_certificate %2; ssl_certificate_key %3; %4 }\n")
            .arg(address, certificates.CertFile(kind), certificates.KeyFile(kind), body);
    }

    // The client's machine as it stands: only the proxy reaches the host, unless the network is
    // open (the gate forwards, as a company network with a direct way out would).
    void OpenNetwork(bool open)
    {
        QProcess sysctl;
        sysctl.start(gate.ExecPrefix().first(), gate.ExecPrefix().mid(1) + QStringList{"sysctl", "-qw", QStringLiteral("net.ipv4.ip_forward=%1").arg(open ? 1 : 0)});
        sysctl.waitForFinished(60000);
        client.Ip(QStringLiteral("route %1 10.77.2.0/24 via 10.77.1.1").arg(open ? "add" : "del"));
    }
};

std::unique_ptr<Lab> gLab;

// Runs work on a thread in the client's namespace; with trust, the machine's certificate store
// is the one with the test's authority (bind-mounted in a mount namespace of that thread only).
QString AsClient(bool trust, const std::function<void()>& work)
{
    QString problem;
    const bool entered = gLab->client.Inside([&] {
        if (trust && !(problem = gLab->trust.EnterOnThisThread()).isEmpty())
            return;
        work();
    });
    if (!entered)
        problem = QStringLiteral("cannot enter the client's namespace");
    return problem;
}

struct NetworkCase {
    const char* name;
    QList<QPair<const char*, QString>> environment;
    QString base;          // the service base address
    bool trusted = true;   // the machine trusts the test's authority
    bool open = false;     // the client has a way to the host besides the proxy
    bool placed = false;
    QStringList recorded;  // what the log record says (every part), when nothing was placed
    QString proxySaw;      // which proxy log holds the requests ("open", "auth"), empty: none did
    bool via = false;      // the host saw the proxy's Via header on every request
};

void PrintTo(const NetworkCase& c, std::ostream* os)
{
    *os << c.name;
}

QString HttpBase()
{
    return QStringLiteral("http://10.77.2.2/brevmontvip/");
}
QString HttpsBase(int port = 443)
{
    return port == 443 ? QStringLiteral("https://10.77.2.2/brevmontvip/") : QStringLiteral("https://10.77.2.2:%1/brevmontvip/").arg(port);
}
QString WithCredentials(const QString& user, const QString& password)
{
    return QStringLiteral("http://%1:%2@%3").arg(user, password, kProxyAuth);
}

class UpdateNetwork : public testing::TestWithParam<NetworkCase> {
public:
    static void SetUpTestSuite()
    {
        if (NetworkNamespace::Unavailable().isEmpty())
            gLab = std::make_unique<Lab>();
    }
    static void TearDownTestSuite() { gLab.reset(); }

protected:
    void SetUp() override
    {
        const QString unavailable = NetworkNamespace::Unavailable();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(gLab->problem.isEmpty()) << gLab->problem.toStdString();
        ASSERT_TRUE(FLog.Ready());
        WriteFile(product::kClientFile, "installed client");
    }

    QuietLogScope FLog;
};

TEST_P(UpdateNetwork, DownloadsTakeTheDesktopsProxy)
{
    const NetworkCase& c = GetParam();
    const qsizetype hostSeen = gLab->nginx.AccessLog().size();
    const QMap<QString, qsizetype> proxySeen = {{"open", gLab->open.Log().size()}, {"auth", gLab->auth.Log().size()}};
    gLab->OpenNetwork(c.open);
    bool placed = false;
    QString why;
    QString problem;
    {
        ProxyEnvironment proxies(c.environment);
        problem = AsClient(c.trusted, [&] { placed = DownloadAndPlaceUpdate(c.base, gLab->key.publicLine, &why); });
    }
    gLab->OpenNetwork(false);
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();

    const QString hostSaw = gLab->nginx.AccessLog().mid(hostSeen);
    const QString log = FLog.LogText();
    EXPECT_EQ(placed, c.placed) << why.toStdString() << "\nhost saw:\n" << hostSaw.toStdString();
    if (c.placed) {
        EXPECT_EQ(ReadFile(product::kNewClientFile), ReadFile(QStringLiteral(VERSION_PROBE_newer)));
        EXPECT_EQ(ReadFile(product::kUpdaterFile), ReadFile(QStringLiteral(VERSION_PROBE_updater)));
        EXPECT_EQ(log, QString());
        // The signatures and the programs, each fetched once, all answered.
        EXPECT_EQ(hostSaw.count(QStringLiteral(" 200 ")), 4) << hostSaw.toStdString();
    } else {
        EXPECT_FALSE(PathExists(product::kNewClientFile));
        EXPECT_FALSE(PathExists(product::kUpdaterFile));
        EXPECT_EQ(QDir::current().entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden), QStringList());
        // One quiet record, without a box, naming the cause and never the proxy's password.
        EXPECT_EQ(log.count(QStringLiteral("Update failed: ")), 1) << log.toStdString();
        for (const QString& part : c.recorded)
            EXPECT_TRUE(log.contains(part)) << "record lacks " << part.toStdString() << ":\n" << log.toStdString();
        EXPECT_FALSE(log.contains(kPassword));
        EXPECT_FALSE(log.contains(QStringLiteral("wrong-password")));
        EXPECT_TRUE(FLog.Boxes().isEmpty());
        EXPECT_FALSE(hostSaw.contains(QStringLiteral("ZorvikUP.zip "))) << hostSaw.toStdString();
    }
    // Where the host sends a download to plain HTTP: no download ever follows.
    EXPECT_FALSE(hostSaw.contains(QStringLiteral(" /plain/"))) << hostSaw.toStdString();
    EXPECT_EQ(hostSaw.count(QStringLiteral(" tinyproxy (tinyproxy/")), c.via ? hostSaw.count(u'\n') : 0) << hostSaw.toStdString();
    for (const QString& proxy : {QStringLiteral("open"), QStringLiteral("auth")}) {
        const QString saw = (proxy == "open" ? gLab->open.Log() : gLab->auth.Log()).mid(proxySeen[proxy]);
        const bool asked = saw.contains(QStringLiteral("Request (file descriptor"));
        EXPECT_EQ(asked, proxy == c.proxySaw) << proxy.toStdString() << " proxy saw:\n" << saw.toStdString();
        if (proxy == c.proxySaw && c.base.startsWith(QLatin1String("https:"))) {
            EXPECT_TRUE(saw.contains(QStringLiteral("CONNECT 10.77.2.2:"))) << saw.toStdString();
        }
    }
}

const QString kCertificate = QStringLiteral("certificate");

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateNetwork,
    testing::Values(
        NetworkCase{"ThroughTheProxy", {{"http_proxy", kProxyOpen}}, HttpBase(), true, false, true, {}, "open", true},
        NetworkCase{"ThroughTheProxyWithTheCredentialsOfItsConfiguration",
                    {{"http_proxy", WithCredentials(kUser, kPassword)}}, HttpBase(), true, false, true, {}, "auth", true},
        NetworkCase{"HttpsThroughTheProxy", {{"https_proxy", kProxyOpen}}, HttpsBase(), true, false, true, {}, "open", false},
        NetworkCase{"HttpsThroughTheProxyWithCredentials",
                    {{"https_proxy", WithCredentials(kUser, kPassword)}}, HttpsBase(), true, false, true, {}, "auth", false},
        NetworkCase{"NoProxyNamesTheHost", {{"http_proxy", kProxyOpen}, {"no_proxy", kHost}}, HttpBase(), true, true, true, {}, "", false},
        NetworkCase{"NoProxyConfigured", {}, HttpBase(), true, true, true, {}, "", false},
        // Sound failures: the failure message, one quiet record, nothing placed.
        NetworkCase{"ProxyDown", {{"http_proxy", kProxyDown}}, HttpBase(), true, false, false, {kProxyDown}, "", false},
        NetworkCase{"ProxyRefuses", {{"http_proxy", kProxyClosed}}, HttpBase(), true, false, false, {kProxyClosed, "HTTP status 403"}, "", false},
        NetworkCase{"ProxyAsksForCredentials", {{"http_proxy", "http://" + kProxyAuth}}, HttpBase(), true, false, false,
                    {"the proxy http://" + kProxyAuth, "HTTP status 407"}, "auth", false},
        // tinyproxy answers wrong credentials with 401, not 407.
        NetworkCase{"ProxyRefusesTheCredentials", {{"http_proxy", WithCredentials(kUser, "wrong-password")}}, HttpBase(), true, false,
                    false, {"the proxy http://" + kProxyAuth, "HTTP status 40"}, "auth", false},
        NetworkCase{"HttpsProxyAsksForCredentials", {{"https_proxy", "http://" + kProxyAuth}}, HttpsBase(), true, false, false,
                    {"the proxy http://" + kProxyAuth, "HTTP status 407"}, "auth", false},
        // The browser takes http_proxy for http only; https goes directly, here the open way.
        NetworkCase{"HttpProxyIsNotForHttps", {{"http_proxy", kProxyOpen}}, HttpsBase(), true, true, true, {}, "", false},
        // A PAC file the downloads cannot evaluate: they fail saying so, and never go directly.
        NetworkCase{"PacFileIsRefused", {{"auto_proxy", "http://10.77.1.1/proxy.pac"}}, HttpBase(), true, true, false,
                    {HttpBase() + "appupdate/ZorvikUP.zip.minisig: the proxy configuration auto_proxy=http://10.77.1.1/proxy.pac (a PAC file)"},
                    "", false},
        NetworkCase{"UntrustedAuthority", {{"https_proxy", kProxyOpen}}, HttpsBase(), false, false, false, {kCertificate, kProxyOpen}, "open", false},
        NetworkCase{"ExpiredCertificate", {{"https_proxy", kProxyOpen}}, HttpsBase(9443), true, false, false, {"expired"}, "open", false},
        NetworkCase{"CertificateOfAnotherHost", {{"https_proxy", kProxyOpen}}, HttpsBase(8443), true, false, false,
                    {"10.77.2.2", kProxyOpen}, "open", false},
        // HTTPS stays HTTPS; the plain address is never asked for, whichever proxy would take it.
        NetworkCase{"RedirectToPlainHttp", {{"https_proxy", kProxyOpen}, {"http_proxy", kProxyOpen}}, HttpsBase(kToPlainPort), true, false,
                    false, {"redirected to plain HTTP http://10.77.2.2/plain/brevmontvip/appupdate/ZorvikUP.zip.minisig"}, "open", false},
        NetworkCase{"RedirectToAHostWithAnExpiredCertificate", {{"https_proxy", kProxyOpen}}, HttpsBase(kToOtherHostPort), true, false,
                    false, {"redirected to https://10.77.2.3/brevmontvip/appupdate/ZorvikUP.zip.minisig: ", "expired"}, "open", false},
        NetworkCase{"RedirectToAHostWithACommonNameOnly", {{"https_proxy", kProxyOpen}}, HttpsBase(kToCommonNameOnlyPort), true, false,
                    false, {"redirected to https://10.77.2.2:10443/brevmontvip/appupdate/ZorvikUP.zip.minisig: the certificate of "
                            "10.77.2.2:10443 is refused: it has no subject alternative name"}, "open", false},
        // Certificates that OpenSSL verifies and the browser refuses (test-certificates.sh).
        NetworkCase{"CommonNameOnly", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts), true, false, false,
                    {"certificate of 10.77.2.2:10443 is refused: it has no subject alternative name"}, "open", false},
        NetworkCase{"AuthorityWithoutCertSign", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 1), true, false, false,
                    {"10.77.2.2:10444", "some marks of a certificate authority but not all"}, "open", false},
        NetworkCase{"CertSignWithoutAuthority", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 2), true, false, false,
                    {"10.77.2.2:10445", "some marks of a certificate authority but not all"}, "open", false},
        NetworkCase{"NoServerAuthentication", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 3), true, false, false,
                    {"10.77.2.2:10446", "extended key usage does not include server authentication"}, "open", false},
        NetworkCase{"EmptySubject", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 4), true, false, false,
                    {"10.77.2.2:10447", "subject is empty and its subject alternative name is not marked critical"}, "open", false},
        NetworkCase{"P521Key", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 5), true, false, false,
                    {"10.77.2.2:10448", "curve secp521r1"}, "open", false},
        NetworkCase{"Ed25519Key", {{"https_proxy", kProxyOpen}}, HttpsBase(kBrowserRefusedPorts + 6), true, false, false,
                    {"10.77.2.2:10449", "Ed25519 key"}, "open", false}),
    [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.name); });

// The proxy decision itself, for the cases the lab does not need: the loopback exception, the
// credentials of the configuration, no configuration.
struct DecisionCase {
    const char* name;
    QList<QPair<const char*, QString>> environment;
    QString url;
    os::HttpProxy expected;
};

void PrintTo(const DecisionCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(ProxyDecision, FollowsTheDesktopAndNeverProxiesLoopback)
{
    ProxyEnvironment proxies(GetParam().environment);
    const os::HttpProxy proxy = ProxyFor(GetParam().url);
    EXPECT_EQ(proxy.address, GetParam().expected.address);
    EXPECT_EQ(proxy.user, GetParam().expected.user);
    EXPECT_EQ(proxy.password, GetParam().expected.password);
    EXPECT_EQ(proxy.refusal, GetParam().expected.refusal);
}

const QString kProxyVar = QStringLiteral("http://proxy.example:8080");
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyDecision,
    testing::Values(
        DecisionCase{"None", {}, "http://updates.example/x", {}},
        DecisionCase{"Http", {{"http_proxy", kProxyVar}}, "http://updates.example/x", {kProxyVar, {}, {}, {}}},
        DecisionCase{"HttpsHasItsOwn", {{"http_proxy", kProxyVar}, {"https_proxy", "http://tls.example:3128"}}, "https://updates.example/x",
                     {"http://tls.example:3128", {}, {}, {}}},
        DecisionCase{"CredentialsDecoded", {{"http_proxy", "http://us%40er:p%3Ass@proxy.example:8080"}}, "http://updates.example/x",
                     {kProxyVar, "us@er", "p:ss", {}}},
        DecisionCase{"PortOmitted", {{"http_proxy", "http://proxy.example"}}, "http://updates.example/x", {"http://proxy.example:80", {}, {}, {}}},
        DecisionCase{"NoProxyHost", {{"http_proxy", kProxyVar}, {"no_proxy", "updates.example,10.1.2.3"}}, "http://updates.example/x", {}},
        // no_proxy read as the browser reads it: a name with the names below it, networks, ports ignored.
        DecisionCase{"NoProxyDomain", {{"http_proxy", kProxyVar}, {"no_proxy", "other.example, example"}}, "http://updates.example/x", {}},
        DecisionCase{"NoProxyDottedDomain", {{"http_proxy", kProxyVar}, {"no_proxy", ".example"}}, "http://a.updates.example/x", {}},
        DecisionCase{"NoProxyNameWithItsPort", {{"http_proxy", kProxyVar}, {"NO_PROXY", "updates.example:80"}}, "http://updates.example/x", {}},
        DecisionCase{"NoProxyNameWithAnotherPort", {{"http_proxy", kProxyVar}, {"NO_PROXY", "updates.example:8080"}}, "http://updates.example/x",
                     {kProxyVar, {}, {}, {}}},
        DecisionCase{"NoProxyNetwork", {{"http_proxy", kProxyVar}, {"no_proxy", "10.0.0.0/8"}}, "http://10.77.2.2/x", {}},
        DecisionCase{"NoProxyAll", {{"http_proxy", kProxyVar}, {"no_proxy", "*"}}, "http://updates.example/x", {}},
        DecisionCase{"NoProxyOtherNames", {{"http_proxy", kProxyVar}, {"no_proxy", "myupdates.example,example.com,10.0.0.0/8"}},
                     "http://updates.example/x", {kProxyVar, {}, {}, {}}},
        DecisionCase{"HttpProxyIsNotForHttps", {{"http_proxy", kProxyVar}}, "https://updates.example/x", {}},
        DecisionCase{"AllProxy", {{"all_proxy", kProxyVar}, {"https_proxy", "http://tls.example:3128"}}, "https://updates.example/x", {kProxyVar, {}, {}, {}}},
        DecisionCase{"SocksServer", {{"SOCKS_SERVER", "socks.example:1081"}}, "https://updates.example/x", {"socks5h://socks.example:1081", {}, {}, {}}},
        DecisionCase{"AutoDetection", {{"auto_proxy", ""}, {"http_proxy", kProxyVar}}, "http://updates.example/x",
                     {{}, {}, {}, "the proxy configuration auto_proxy set and empty (automatic detection) cannot be followed by the downloads"}},
        DecisionCase{"PacOnLoopbackIsDirect", {{"auto_proxy", "http://pac.example/p.pac"}}, "http://127.0.0.1:8765/x", {}},
        DecisionCase{"NoProxyLinkLocal", {{"http_proxy", kProxyVar}}, "http://169.254.1.2/x", {}},
        // What the browser cannot read names no proxy, and an exception it cannot read is left out.
        DecisionCase{"MalformedProxy", {{"http_proxy", "http://proxy.example:99999"}}, "http://updates.example/x", {}},
        DecisionCase{"MalformedException", {{"http_proxy", kProxyVar}, {"no_proxy", "updates.example:http"}}, "http://updates.example/x",
                     {kProxyVar, {}, {}, {}}},
        DecisionCase{"LoopbackAddress", {{"http_proxy", kProxyVar}}, "http://127.0.0.1:8765/x", {}},
        DecisionCase{"LoopbackRange", {{"http_proxy", kProxyVar}}, "http://127.8.9.10/x", {}},
        DecisionCase{"LoopbackIpv6", {{"http_proxy", kProxyVar}}, "http://[::1]:8765/x", {}},
        DecisionCase{"Localhost", {{"http_proxy", kProxyVar}}, "https://localhost/x", {}},
        DecisionCase{"LocalhostSubdomain", {{"http_proxy", kProxyVar}}, "http://updates.localhost/x", {}}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// A loopback service host is fetched directly whatever proxy the desktop names, as the browser
// does: the proxy named here does not even listen.
TEST(UpdateOnLoopback, GoesDirectlyWhateverTheProxy)
{
    QuietLogScope log;
    ASSERT_TRUE(log.Ready());
    QTemporaryDir keys;
    const MinisignKey key = MakeMinisignKey(keys.path(), QStringLiteral("k"));
    TestHttpServer server;
    QMap<QByteArray, QByteArray> files;
    for (const auto& [path, program] : QList<QPair<QByteArray, QString>>{{"/brevmontvip/appupdate/ZorvikUP.zip", VERSION_PROBE_newer},
                                                                        {"/brevmontvip/appupdate/ZorvikpatchUP.zip", VERSION_PROBE_updater}}) {
        files[path] = ReadFile(program);
        files[path + ".minisig"] = MinisignSign(key, files[path], keys.path(), false, nullptr, QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1)));
    }
    server.route("/brevmontvip/appupdate/", [&files](const TestHttpServer::Request& request) {
        TestHttpServer::Response r;
        r.status = files.contains(request.target) ? 200 : 404;
        r.body = files.value(request.target);
        return r;
    });
    ProxyEnvironment proxies({{"http_proxy", kProxyDown}, {"HTTP_PROXY", kProxyDown}, {"all_proxy", kProxyDown}});
    QString why;
    EXPECT_TRUE(DownloadAndPlaceUpdate(server.base() + QStringLiteral("/brevmontvip/"), key.publicLine, &why)) << why.toStdString();
    EXPECT_EQ(server.requestsTo("/brevmontvip/appupdate/").size(), 4);
}

} // namespace
