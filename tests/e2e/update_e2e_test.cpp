// A whole update with the real programs: the check-for-updates button of Zorvik.exe, the signed
// downloads from the demo service host, Zorvikpatch.exe installing and starting the new client;
// the same update published as the README says and served by nginx; and a client ended in the
// middle of its download. The test runs in a network namespace of its own with one adapter, so the
// check's machine identification finds one on any machine and the host's port is the test's own;
// its desktop runs in there too.
#include "network_namespace.h"
#include "process_test_support.h"
#include "web_servers.h"
#include "product/product.h"
#include "zorvik_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {
// The adapter the check identifies the machine by: a hardware address and an IPv4 address off loopback.
const QStringList kOwnNetwork = {"link set lo up", "tuntap add mode tap name zvke0", "link set zvke0 address 02:5a:56:4b:00:09",
                                 "address add 10.9.8.9/24 dev zvke0", "link set zvke0 up"};

// A desktop (tools/desktop-session.sh) started inside the test's namespace, its display in DISPLAY.
// The outer display cannot be reached from in there: its abstract socket belongs to the other
// namespace, and its socket file is shared by the displays :0 of every namespace, so the next
// display started in any other namespace replaces it and takes it away on its end.
class OwnDesktop {
public:
    // Empty on success, else why there is no desktop.
    QString Start()
    {
        const QString ready = FDir.filePath(QStringLiteral("display"));
        const QStringList arguments = {SourceDir() + QStringLiteral("/tools/desktop-session.sh"), QStringLiteral("--wm"),
                                       qEnvironmentVariable("ZORVIK_TEST_WINDOW_MANAGER", QStringLiteral("openbox")), QStringLiteral("--"),
                                       QStringLiteral("sh"), QStringLiteral("-c"),
                                       // lasts as long as this program, should it end without its clean-up
                                       QStringLiteral("echo \"$DISPLAY $$\" > \"$0.new\" && mv \"$0.new\" \"$0\" && "
                                                      "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done"),
                                       ready, QString::number(::getpid())};
        if (!FDir.isValid() || !FSession.Start(QStandardPaths::findExecutable(QStringLiteral("bash")), arguments, {}, FDir.filePath(QStringLiteral("log"))))
            return QStringLiteral("the desktop session did not start");
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(ready) && FSession.Running() && waited.elapsed() < kPatience)
            QThread::msleep(50);
        const QStringList words = QString::fromLocal8Bit(ReadFile(ready)).split(u' ');
        if (words.size() != 2)
            return QStringLiteral("the desktop session did not come up: ") + QString::fromLocal8Bit(ReadFile(FDir.filePath(QStringLiteral("log"))));
        qputenv("DISPLAY", words[0].toLocal8Bit());
        FCommand = words[1].trimmed().toInt();
        return {};
    }

    // Its command ends, and the session with it: display and window manager go.
    ~OwnDesktop()
    {
        if (FCommand > 0)
            ::kill(FCommand, SIGTERM);
        FSession.WaitForEnd();
    }

private:
    QTemporaryDir FDir;
    ChildProcess FSession;
    pid_t FCommand = 0;
};

// The nginx lines that "Publishing an update" in the README gives, with its root.
QString ReadmeNginxLines()
{
    const QString readme = QString::fromUtf8(ReadFile(SourceDir() + QStringLiteral("/README.md")));
    const qsizetype start = readme.indexOf(QStringLiteral("location /brevmontvip/appupdate/ {"));
    const qsizetype end = readme.indexOf(QRegularExpression(QStringLiteral("\\n\\s*\\}\\n")), start);
    return start < 0 || end < 0 ? QString() : readme.mid(start, end - start) + QStringLiteral("\n}\n");
}

// What the host answers to a plain GET of target on 127.0.0.1:8765: the status line and headers.
QByteArray Head(const QByteArray& target)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 8765);
    if (!socket.waitForConnected(10000))
        return {};
    socket.write("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n\r\n"));
}
class Update : public testing::Test {
protected:
    // The whole program moves into the namespace before it starts any process: the host, the
    // desktop, the clients and the tools then share it.
    static void SetUpTestSuite()
    {
        unavailable = NetworkNamespace::Unavailable();
        if (!unavailable.isEmpty())
            return;
        setupFailed = EnterNewNetworkNamespace(kOwnNetwork);
        if (setupFailed.isEmpty()) {
            desktop = std::make_unique<OwnDesktop>();
            setupFailed = desktop->Start();
        }
    }

    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override
    {
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(setupFailed.isEmpty()) << setupFailed.toStdString();
        if (DemoSecretKey().isEmpty())
            GTEST_SKIP() << "the build checks updates with a deployment key; there is no demo key to sign with";
        ASSERT_TRUE(install.Problem().isEmpty()) << install.Problem().toStdString();
        ASSERT_TRUE(offers.isValid());
        offered = MakeOfferedUpdate(offers.path());
        ASSERT_TRUE(offered.problem.isEmpty()) << offered.problem.toStdString();
        oldClient = ReadFile(install.Path(product::kClientFile));
        oldUpdater = ReadFile(install.Path(product::kUpdaterFile));
        ASSERT_NE(offered.client, oldClient);
    }

    void StartHost(const QStringList& options = {})
    {
        const QString problem = host.Start(offered.directory, options);
        ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    }

    std::string Diagnostics() const
    {
        return ("host log:\n" + host.Log() + "\n" + install.ClientOutput()).toStdString();
    }

    // Starts the client, waits for its login window and clicks "检查更新" in it.
    void StartAndCheckForUpdates(ChildProcess& client)
    {
        ASSERT_TRUE(install.StartClient(client));
        ASSERT_TRUE(host.WaitFor("GET", kWelcomePage)) << Diagnostics();
        const auto login = screen::WaitFor(screen::kLoginWindow, client.Pid());
        ASSERT_TRUE(login) << Diagnostics();
        ASSERT_EQ(screen::Geometry(*login).size(), QSize(795, 480));
        // The button sits at (312, 12), 81 × 22, in the bottom panel at y = 431.
        ASSERT_TRUE(screen::Click(*login, 312 + 40, 431 + 12 + 11));
        ASSERT_TRUE(host.WaitFor("POST", kUpdateCheck)) << Diagnostics();
    }

    // The body of the update check, as the host received it. The host serves requests on
    // threads, so other log lines may stand between a body and its request line.
    QString PostedBody() const
    {
        QString body;
        for (const ServiceHost::Request& request : host.Requests()) {
            if (request.kind == "BODY" && request.text.startsWith(QLatin1String("machid=")))
                body = request.text;
            else if (request.kind == "POST" && request.text.startsWith(kUpdateCheck))
                return body;
        }
        return {};
    }

    static inline QString unavailable;  // why no namespace can be made here
    static inline QString setupFailed;
    static inline std::unique_ptr<OwnDesktop> desktop;

    Installation install;
    QTemporaryDir offers;
    OfferedUpdate offered;
    QByteArray oldClient;
    QByteArray oldUpdater;
    ServiceHost host;
};

TEST_F(Update, CheckDownloadsHandsOverAndTheNewClientStarts)
{
    StartHost();
    ChildProcess client;
    StartAndCheckForUpdates(client);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(PostedBody().endsWith("&macstr=025A564B0009&cip=10.9.8.9&appversion=" + FileVersion())) << PostedBody().toStdString();

    // The old client downloads, starts the updater and ends by itself.
    const auto status = client.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Diagnostics();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(host.CountExact("GET", kClientDownload), 1);
    EXPECT_EQ(host.CountExact("GET", kUpdaterDownload), 1);

    // The updater installs the new client and starts it: its welcome page reaches the host, and
    // its caption (the page title, then "V <version>") shows the new version.
    ASSERT_TRUE(host.WaitFor("GET", kWelcomePage, 2)) << Diagnostics();
    const auto login = screen::WaitFor(screen::kLoginWindow + QStringLiteral(".*V ")
                                       + QRegularExpression::escape(offered.version) + u'$');
    ASSERT_TRUE(login) << Diagnostics();
    const pid_t newClient = screen::PidOf(*login);
    EXPECT_NE(newClient, client.Pid());
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(newClient)).symLinkTarget(),
              QDir(install.ProgramDir()).canonicalPath() + QStringLiteral("/Zorvik.exe"));
    EXPECT_EQ(ReadFile(install.Path(product::kClientFile)), offered.client);
    EXPECT_EQ(ReadFile(install.Path(product::kUpdaterFile)), offered.updater);
    EXPECT_FALSE(PathExists(install.Path(product::kNewClientFile)));
    const QStringList leftovers = QDir(install.ProgramDir()).entryList({QStringLiteral("*.part")}, QDir::AllEntries | QDir::Hidden);
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u' ').toStdString();
}

TEST_F(Update, PublishedAsTheReadmeSaysAndServedByNginx)
{
    // Steps 3 and 4: each program copied under its published name and signed under that name.
    const QString root = offers.filePath(QStringLiteral("srv"));
    const QString published = root + QStringLiteral("/brevmontvip/appupdate");
    ASSERT_TRUE(QDir().mkpath(published));
    ASSERT_TRUE(QFile::copy(NextProgramDir() + QStringLiteral("/Zorvik.exe"), published + QStringLiteral("/ZorvikUP.zip")));
    ASSERT_TRUE(QFile::copy(BuildProgramDir() + QStringLiteral("/Zorvikpatch.exe"), published + QStringLiteral("/ZorvikpatchUP.zip")));
    for (const QString& name : {QStringLiteral("ZorvikUP.zip"), QStringLiteral("ZorvikpatchUP.zip")}) {
        QProcess minisign;
        minisign.setProcessChannelMode(QProcess::MergedChannels);
        minisign.start(QStringLiteral("minisign"), {QStringLiteral("-S"), QStringLiteral("-s"), DemoSecretKey(), QStringLiteral("-m"), published + u'/' + name});
        ASSERT_TRUE(minisign.waitForFinished(60000) && minisign.exitCode() == 0) << minisign.readAll().toStdString();
    }
    // Step 5: the service's check offers the version; its pages come from the demo host behind
    // nginx, the files from nginx itself.
    WriteFile(published + QStringLiteral("/version"), NextFileVersion().toUtf8() + "\n");
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString demoPort = QString::number(probe.serverPort());
    probe.close();
    ASSERT_TRUE(host.Start(published, {QStringLiteral("--port"), demoPort}).isEmpty()) << Diagnostics();
    const QString lines = ReadmeNginxLines();
    ASSERT_TRUE(lines.contains(QStringLiteral("root /srv/zorvik;"))) << lines.toStdString();
    NginxServer nginx;
    const QString started = nginx.Start(QStringLiteral("  server {\n    listen 127.0.0.1:8765;\n    %1\n"
                                                       "    location / { proxy_pass http://127.0.0.1:%2; }\n  }\n")
                                            .arg(QString(lines).replace(QStringLiteral("/srv/zorvik"), root), demoPort));
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    ChildProcess client;
    StartAndCheckForUpdates(client);
    if (HasFatalFailure())
        return;
    const auto status = client.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Diagnostics() << nginx.AccessLog().toStdString();
    const auto login = screen::WaitFor(screen::kLoginWindow + QStringLiteral(".*V ") + QRegularExpression::escape(NextFileVersion()) + u'$');
    ASSERT_TRUE(login) << Diagnostics() << nginx.AccessLog().toStdString();
    EXPECT_EQ(ReadFile(install.Path(product::kClientFile)), ReadFile(NextProgramDir() + QStringLiteral("/Zorvik.exe")));
    EXPECT_EQ(ReadFile(install.Path(product::kUpdaterFile)), ReadFile(BuildProgramDir() + QStringLiteral("/Zorvikpatch.exe")));

    // nginx sent the four files; the demo host saw none of them.
    const QString served = nginx.AccessLog();
    for (const QString& file : {kClientDownload, kClientDownload + ".minisig", kUpdaterDownload, kUpdaterDownload + ".minisig"})
        EXPECT_EQ(served.count(QStringLiteral("GET %1 200 ").arg(file)), 1) << served.toStdString();
    EXPECT_EQ(host.Count("GET", QStringLiteral("/brevmontvip/appupdate/")), 0);
    // The signature's type, and no listing of the folder.
    EXPECT_TRUE(Head(kClientDownload.toUtf8() + ".minisig").contains("\r\nContent-Type: text/plain")) << Head(kClientDownload.toUtf8() + ".minisig").toStdString();
    EXPECT_TRUE(Head("/brevmontvip/appupdate/").startsWith("HTTP/1.1 403")) << Head("/brevmontvip/appupdate/").toStdString();
}

TEST_F(Update, ClientKilledDuringTheDownloadStartsNormallyNextTime)
{
    StartHost({QStringLiteral("--stall-client-download")});
    ChildProcess client;
    StartAndCheckForUpdates(client);
    if (HasFatalFailure())
        return;
    // The host has sent half of the new client and holds the rest back.
    ASSERT_TRUE(host.WaitFor("STALL", kClientDownload)) << Diagnostics();
    ::kill(client.Pid(), SIGKILL);
    const auto status = client.WaitForEnd();
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << DescribeStatus(status);
    install.EndAllProcesses();  // the browser processes of the killed client

    EXPECT_FALSE(PathExists(install.Path(product::kNewClientFile)));
    EXPECT_EQ(ReadFile(install.Path(product::kClientFile)), oldClient);
    EXPECT_EQ(ReadFile(install.Path(product::kUpdaterFile)), oldUpdater);

    ChildProcess next;
    ASSERT_TRUE(install.StartClient(next));
    ASSERT_TRUE(host.WaitFor("GET", kWelcomePage, 2)) << Diagnostics();
    const auto login = screen::WaitFor(screen::kLoginWindow, next.Pid());
    ASSERT_TRUE(login) << Diagnostics();
    EXPECT_TRUE(screen::Find(screen::kErrorBox).isEmpty());
    ASSERT_TRUE(screen::Type(*login, QStringLiteral("demo123")));
    ASSERT_TRUE(screen::Keys(*login, {"Return"}));
    ASSERT_TRUE(host.WaitFor("GET", kSystemPage)) << Diagnostics();
    EXPECT_TRUE(next.Running());
    EXPECT_EQ(host.CountExact("GET", kClientDownload), 1);
    EXPECT_EQ(host.CountExact("GET", kUpdaterDownload), 0);
}
} // namespace
