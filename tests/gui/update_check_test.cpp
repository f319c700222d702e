// The check for updates of the login window against a loopback service host: the posted machine
// identification, the two answers the service host steers the browser with, and the hand-over
// to the updater with signed downloads.

#include "accedb.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "f_waitingmsg.h"
#include "minisign_tool.h"
#include "network_namespace.h"
#include "process_test_support.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"
#include "update_download.h"
#include "web_servers.h"
#include "product/product.h"
#include "vcl/browser.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>


namespace {
const QByteArray kCheckPath = "/brevmontvip/system/chkupdate.asp";
const QByteArray kClientPath = "/brevmontvip/appupdate/ZorvikUP.zip";
const QByteArray kUpdaterPath = "/brevmontvip/appupdate/ZorvikpatchUP.zip";
const QByteArray kAccept = "text/html, */*";
const QByteArray kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
const QString kCompleteText = QStringLiteral("检查更新完成");
const QString kFailedText = QStringLiteral("升级文件失败！");
// The login window's caption with the welcome page, and with the host's page of a download.
const QString kWelcomeCaption = QStringLiteral("WelcomeV 7.6.5.4");
const QString kDownloadCaption = QStringLiteral("升级V 7.6.5.4");

// For the check the window's thread enters a network namespace of its own with exactly one
// adapter: a hardware address and an IPv4 address that the posted identification must carry.
const QStringList kOneAdapter = {"tuntap add mode tap name zvke0", "link set zvke0 address 02:5a:56:4b:00:01",
                                 "addr add 10.9.8.7/24 dev zvke0", "link set zvke0 up"};
const QByteArray kAdapterText = "025A564B0001";
const QByteArray kAddressText = "10.9.8.7";
constexpr char kNoNamespace[] = "a network namespace of one's own needs root";

// The program's own network, made before its browser starts: loopback, and one adapter with an
// address but no route out, so that name lookups fail at once and nothing leaves the machine. A
// proxy given as the desktop gives it, with nothing listening, for https addresses only; the
// browser never takes loopback through a proxy.
const QStringList kProgramNetwork = {"link set lo up", "link add zvkn0 type veth peer name zvkn1",
                                     "address add 10.77.7.1/24 dev zvkn0", "link set zvkn0 up", "link set zvkn1 up"};
const QByteArray kDeadProxy = "http://127.0.0.1:3128";
const QString kUnreachableHost = QStringLiteral("10.77.8.2");  // off loopback, no route to it
const QString kUnknownName = QStringLiteral("updates.zorvik-nowhere.example");

// A loopback port nothing listens on just now.
int FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Everything in the error log of the current directory.
QString ErrorLog()
{
    QByteArray text;
    for (const QFileInfo& file : QDir(QStringLiteral("log")).entryInfoList(QDir::Files))
        text += ReadFile(file.filePath());
    return QString::fromUtf8(text);
}

// Runs act with the calling thread inside a new network namespace set up with the ip commands
// (run inside it); the server's thread and the browser's processes stay where they are. The
// thread returns to its namespace, which ends the new one. Empty on success, else what failed.
QString InNetworkNamespace(const QStringList& setup, const std::function<void()>& act)
{
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return QStringLiteral("cannot open this thread's network namespace");
    const QString failed = EnterNewNetworkNamespace(setup);
    if (failed.isEmpty())
        act();
    const bool back = ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    if (!back)
        qFatal("cannot return to the test's network namespace");
    return failed;
}

// Whether this process may make network namespaces, tried on a thread of its own.
bool CanMakeNetworkNamespaces()
{
    bool can = false;
    std::thread probe([&can] { can = ::unshare(CLONE_NEWNET) == 0; });
    probe.join();
    return can;
}

TestHttpServer::Response Html(const QByteArray& body)
{
    TestHttpServer::Response response;
    response.body = "<html><head><title>Service</title></head><body>" + body + "</body></html>";
    return response;
}

TestHttpServer::Response Bytes(const QByteArray& body)
{
    TestHttpServer::Response response;
    response.contentType = "application/octet-stream";
    response.body = body;
    return response;
}

// A page that sends the browser on to path, as the service host's answers do.
QByteArray GoTo(const QByteArray& path)
{
    return "<script>setTimeout(function(){location.href='" + path + "';},20)</script>";
}
// Waiting dialogs that still exist, shown or hidden.
int WaitingDialogs()
{
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        count += dynamic_cast<Tfm_waitingmsg*>(window) != nullptr;
    return count;
}
} // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    QTemporaryDir keyDir;
    MinisignKey key;
    MinisignKey otherKey;
    bool namespaces = false;

    Tfm_login* showReadyLogin()
    {
        auto* login = new Tfm_login(nullptr);
        login->show();
        const bool ready = QTest::qWaitFor([&] {
            return login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty();
        }, GuiFixture::kPatienceMs);
        return ready ? login : nullptr;
    }

    // The user presses "检查更新" on a machine with one network adapter.
    void clickCheck(Tfm_login* login)
    {
        const QString failed = InNetworkNamespace(kOneAdapter, [login] { GuiFixture::click(login->SpeedButton1); });
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void navigate(Tfm_login* login, const QByteArray& path)
    {
        login->IE1->Navigate(f->server.base() + QString::fromLatin1(path));
    }

    // The service host's update files: the bytes of each and its signature.
    struct UpdateFiles {
        QByteArray client = ReadFile(QStringLiteral(UPDATE_MARKER_CLIENT));
        QByteArray updater = ReadFile(QStringLiteral(UPDATE_MARKER));
        QByteArray clientSignature;
        QByteArray updaterSignature;
    };

    void publish(const UpdateFiles& files)
    {
        const auto serve = [this](const QByteArray& path, const QByteArray& bytes) {
            f->server.route(path, [bytes](const TestHttpServer::Request&) { return Bytes(bytes); });
        };
        if (!files.client.isNull())
            serve(kClientPath, files.client);
        if (!files.clientSignature.isNull())
            serve(kClientPath + ".minisig", files.clientSignature);
        if (!files.updater.isNull())
            serve(kUpdaterPath, files.updater);
        if (!files.updaterSignature.isNull())
            serve(kUpdaterPath + ".minisig", files.updaterSignature);
    }

    // Both programs signed with the update key; error receives what failed.
    UpdateFiles signedFiles(QString* error)
    {
        UpdateFiles files;
        files.clientSignature = MinisignSign(key, files.client, keyDir.path(), false, error, QStringLiteral("ZorvikUP.zip"));
        if (error->isEmpty())
            files.updaterSignature = MinisignSign(key, files.updater, keyDir.path(), false, error, QStringLiteral("ZorvikpatchUP.zip"));
        return files;
    }

    void answerCheckWith(const QByteArray& html)
    {
        f->server.route(kCheckPath, [html](const TestHttpServer::Request&) { return Html(html); });
    }

    // The window shows what it showed before the update's command: the welcome page under its
    // caption, not the host's page of the download.
    static void verifyWelcomePageShownAgain(Tfm_login* login)
    {
        PATIENT_COMPARE(login->IE1->title(), QStringLiteral("Welcome"));
        PATIENT_COMPARE(login->Caption(), kWelcomeCaption);
        QCOMPARE(login->IE1->url().path(), QStringLiteral("/brevmontvip/plugin/vipwelc.asp"));
    }

    QStringList leftovers() const
    {
        return QDir(f->dir.path()).entryList({QStringLiteral("*.part"), product::kNewClientFile}, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keyDir.isValid());
        QString error;
        key = MakeMinisignKey(keyDir.path(), QStringLiteral("update"), &error);
        otherKey = MakeMinisignKey(keyDir.path(), QStringLiteral("other"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        namespaces = CanMakeNetworkNamespaces();
        if (!namespaces)
            return;
        // Threads and processes made from here on, the browser's among them, share it.
        const QString failed = EnterNewNetworkNamespace(kProgramNetwork);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        qputenv("https_proxy", kDeadProxy);
    }

    void cleanupTestCase()
    {
        qunsetenv("https_proxy");
    }

    void init()
    {
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        f->server.page("/brevmontvip/system/updatecomplete.asp", "<html><body>done</body></html>");
        // The host's page of a download, as its command address shows it.
        f->server.page("/brevmontvip/system/chkvipclient.asp",
                       QStringLiteral("<html><head><meta charset='utf-8'><title>升级</title></head><body>正在下载新版本……</body></html>").toUtf8());
        SetServiceHost(f->server.hostPort());
        SetUpdatePublicKey(key.publicLine);
        QString error;
        QVERIFY2(ClientFixture::OpenSettings(*f, QStringLiteral("x"), true, &error), qPrintable(error));
    }

    void cleanup()
    {
        ClientFixture::CloseSettings();
        f.reset();
        QCOMPARE(fm_waitingmsg, nullptr);
    }

    void checkPostsTheMachineIdentification()
    {
        if (!namespaces)
            QSKIP(kNoNamespace);
        answerCheckWith("checking");
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);

        clickCheck(login);
        QVERIFY(fm_waitingmsg);
        QVERIFY(fm_waitingmsg->isVisible());
        QVERIFY(fm_waitingmsg->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(fm_waitingmsg->message1->text(), QStringLiteral("正在检查更新......"));
        QVERIFY(!login->SpeedButton1->isEnabled());
        QVERIFY(login->isEnabled());  // the window stays usable while the check runs
        QVERIFY(f->boxes.isEmpty());

        QVERIFY(f->server.waitForRequest(kCheckPath, GuiFixture::kPatienceMs));
        const QList<TestHttpServer::Request> posts = f->server.requestsTo(kCheckPath);
        QCOMPARE(posts.size(), 1);
        const TestHttpServer::Request& post = posts[0];
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.target, kCheckPath);

        // Four fields in order, sent as written, with what this machine is.
        for (const char c : {'\r', '\n', '\0', '%', '+', ' '})
            QVERIFY2(!post.body.contains(c), qPrintable(QStringLiteral("byte %1 in the body").arg(int(c))));
        const QList<QByteArray> fields = post.body.split('&');
        QCOMPARE(fields.size(), 4);
        QVERIFY(fields[0].startsWith("machid="));
        QCOMPARE(fields[1], QByteArray(QByteArray("macstr=") + kAdapterText));
        QCOMPARE(fields[2], QByteArray(QByteArray("cip=") + kAddressText));
        QCOMPARE(fields[3], QByteArray("appversion=7.6.5.4"));  // this test's own version information
        // The identifier interleaves the volume text with the adapter text, one character each.
        const QByteArray machid = fields[0].mid(7);
        QCOMPARE(machid.size(), 2 * kAdapterText.size());
        for (int i = 0; i < kAdapterText.size(); ++i) {
            QCOMPARE(machid[2 * i + 1], kAdapterText[i]);
            QVERIFY2(std::isalnum(static_cast<unsigned char>(machid[2 * i])), machid.constData());
        }

        QCOMPARE(post.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(post.raw.toLower().count("\ncontent-type:"), 1);
        QCOMPARE(post.headers.value("content-length"), QByteArray::number(post.body.size()));
    }

    void checkWithoutAddressesDoesNothing_data()
    {
        QTest::addColumn<QStringList>("setup");  // ip commands run inside the namespace
        QTest::addColumn<bool>("adapter");
        QTest::newRow("neither adapter nor address") << QStringList() << false;
        QTest::newRow("adapter without an IPv4 address") << QStringList{"tuntap add mode tap name zvkp0"} << true;
        QTest::newRow("IPv4 address without an adapter")
            << QStringList{"tuntap add mode tun name zvkt0", "addr add 10.9.8.7/24 dev zvkt0", "link set zvkt0 up"} << false;
    }

    void checkWithoutAddressesDoesNothing()
    {
        QFETCH(QStringList, setup);
        QFETCH(bool, adapter);
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        if (!namespaces)
            QSKIP(kNoNamespace);
        QString adapterText, addressText;
        bool adapterInside = false, addressInside = false;
        const QString failed = InNetworkNamespace(setup, [&] {
            adapterInside = GetAdapterAddress(adapterText);
            addressInside = GetLocalIPAddress(addressText);
            GuiFixture::click(login->SpeedButton1);
        });
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(adapterInside, adapter);
        QCOMPARE(addressInside, !adapter && !setup.isEmpty());

        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(login->SpeedButton1->isEnabled());
        QVERIFY(f->boxes.isEmpty());
        // Pages load one after another: once the next one has arrived, no check was on its way.
        navigate(login, "/brevmontvip/plugin/vipwelc.asp?after");
        QVERIFY(f->server.waitForRequest("/brevmontvip/plugin/vipwelc.asp?after", GuiFixture::kPatienceMs));
        QVERIFY(f->server.requestsTo(kCheckPath).isEmpty());
    }

    void updateCompleteEndsTheCheck()
    {
        if (!namespaces)
            QSKIP(kNoNamespace);
        answerCheckWith(GoTo("/brevmontvip/system/updatecomplete.asp?result=current"));
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        // What the window looks like at the moment the message is shown.
        QList<bool> dialogGoneAtBox, buttonEnabledAtBox;
        f->onBox = [&](const MessageBoxRequest&) {
            dialogGoneAtBox.append(fm_waitingmsg == nullptr);
            buttonEnabledAtBox.append(login->SpeedButton1->isEnabled());
        };

        for (int round = 1; round <= 2; ++round) {  // after the message a new check can start
            clickCheck(login);
            QVERIFY(fm_waitingmsg);
            QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
            QVERIFY(!login->SpeedButton1->isEnabled());

            PATIENT_COMPARE(f->boxes.size(), round);
            const MessageBoxRequest box = f->boxes.last();
            QCOMPARE(box.text, kCompleteText);
            QCOMPARE(box.caption, product::kSuccessCaption);
            QCOMPARE(box.flags, unsigned(MB_OK | MB_ICONINFORMATION));
            QVERIFY(dialogGoneAtBox.last());
            QVERIFY(buttonEnabledAtBox.last());
            QVERIFY(login->SpeedButton1->isEnabled());
            QCOMPARE(fm_waitingmsg, nullptr);
            PATIENT_VERIFY(dialog.isNull());
            // The command's page is not cancelled: it loads.
            PATIENT_COMPARE(f->server.requestsTo("/brevmontvip/system/updatecomplete.asp").size(), round);
            QCOMPARE(f->server.requestsTo(kCheckPath).size(), round);
        }
    }

    void updateCompleteWithoutACheck()
    {
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        for (int round = 1; round <= 2; ++round) {
            navigate(login, "/brevmontvip/system/updatecomplete.asp?n=" + QByteArray::number(round));
            PATIENT_COMPARE(f->boxes.size(), round);
            QCOMPARE(f->boxes.last().text, kCompleteText);
            QVERIFY(login->SpeedButton1->isEnabled());
            QCOMPARE(fm_waitingmsg, nullptr);
            PATIENT_COMPARE(f->server.requestsTo("/brevmontvip/system/updatecomplete.asp").size(), round);
        }
        QVERIFY(f->server.requestsTo(kCheckPath).isEmpty());
    }

    void closingTheDialogEndsTheCheck_data()
    {
        QTest::addColumn<bool>("closeBox");  // else Esc
        QTest::addColumn<bool>("modal");
        // Empty: the command comes at the end of a slow answer. Else the answer loads at once and
        // its script sends this command once the check has been closed.
        QTest::addColumn<QByteArray>("lateCommand");
        QTest::newRow("close box, login window shown") << true << false << QByteArray();
        QTest::newRow("close box, login window modal, as at start-up") << true << true << QByteArray();
        QTest::newRow("Esc") << false << false << QByteArray();
        QTest::newRow("answer loaded, its script sends update-needed after the close")
            << true << false << QByteArray("/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.5");
        QTest::newRow("answer loaded, its script sends update-complete after the close")
            << false << false << QByteArray("/brevmontvip/system/updatecomplete.asp?late");
    }

    void closingTheDialogEndsTheCheck()
    {
        QFETCH(bool, closeBox);
        QFETCH(bool, modal);
        QFETCH(QByteArray, lateCommand);
        if (!namespaces)
            QSKIP(kNoNamespace);
        // The update the command names is published and would install.
        QString error;
        publish(signedFiles(&error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto closed = std::make_shared<std::atomic<bool>>(false);
        if (lateCommand.isEmpty()) {
            // The host takes its time: the update-needed command comes at the end of a slow answer.
            f->server.route(kCheckPath, [](const TestHttpServer::Request&) {
                // Half a minute of blanks first: however slow the machine, the close comes before it.
                TestHttpServer::Response late = Html(QByteArray(16384, ' ') + GoTo("/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4"));
                late.bytesPerSecond = 512;
                return late;
            });
        } else {
            // The whole answer at once; its script asks the host until the host says go, which it
            // says once the check has been closed, and then sends the command.
            answerCheckWith("<script>var poll = setInterval(function () { fetch('poll').then(function (r) { return r.text(); })"
                            ".then(function (t) { if (t === 'go') { clearInterval(poll); location.href = '"
                            + lateCommand + "'; } }); }, 50);</script>");
            f->server.route("/brevmontvip/system/poll", [closed](const TestHttpServer::Request&) {
                TestHttpServer::Response answer;
                answer.contentType = "text/plain";
                answer.body = closed->load() ? "go" : "wait";
                return answer;
            });
        }
        auto* login = new Tfm_login(nullptr);
        if (modal)
            login->setWindowModality(Qt::ApplicationModal);
        login->show();
        PATIENT_VERIFY(login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty());
        clickCheck(login);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(dialog);
        QVERIFY(f->server.waitForRequest(kCheckPath, GuiFixture::kPatienceMs));
        if (!lateCommand.isEmpty()) {
            // The answer has loaded and its script runs.
            PATIENT_VERIFY(login->IE1->url().path() == QString::fromLatin1(kCheckPath) && f->server.requestsTo("/brevmontvip/system/poll").size() >= 2);
        }

        if (closeBox)
            QVERIFY(GuiFixture::requestClose(dialog));
        else
            GuiFixture::key(dialog, Qt::Key_Escape);
        PATIENT_VERIFY(dialog.isNull());
        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(login->SpeedButton1->isEnabled());
        if (lateCommand.isEmpty()) {
            // The browser gives up the answer before its command arrives.
            PATIENT_VERIFY(f->server.answerAbandoned(kCheckPath));
            QVERIFY(f->server.requestsTo("/brevmontvip/system/chkvipclient.asp").isEmpty());
        } else {
            // The command arrives after the close; once its page has been asked for and the page
            // after it has come, whatever the command started would have been seen.
            closed->store(true);
            QVERIFY(f->server.waitForRequest(lateCommand, GuiFixture::kPatienceMs));
            navigate(login, "/brevmontvip/plugin/vipwelc.asp?after");
            QVERIFY(f->server.waitForRequest("/brevmontvip/plugin/vipwelc.asp?after", GuiFixture::kPatienceMs));
            QVERIFY(!login->findChild<UpdateDownloadJob*>());
        }
        QVERIFY(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
        QVERIFY(f->boxes.isEmpty());

        // A new click starts a new check.
        answerCheckWith(GoTo("/brevmontvip/system/updatecomplete.asp"));
        clickCheck(login);
        QVERIFY(fm_waitingmsg);
        QVERIFY(!login->SpeedButton1->isEnabled());
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kCompleteText);
        QVERIFY(login->SpeedButton1->isEnabled());
        QCOMPARE(f->server.requestsTo(kCheckPath).size(), 2);
        QVERIFY(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
    }

    void answerThatNeverEndsEndsTheCheck()
    {
        if (!namespaces)
            QSKIP(kNoNamespace);
        f->server.route(kCheckPath, [](const TestHttpServer::Request&) {
            TestHttpServer::Response endless = Html("<p>" + QByteArray(1020, 'x') + "</p>\n");
            endless.repeatTo = qint64(1) << 40;
            endless.bytesPerSecond = 256 * 1024;
            return endless;
        });
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        clickCheck(login);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(dialog);

        // After the time a stalled download gets, the usual failure.
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kFailedText);
        QVERIFY(dialog.isNull());
        QVERIFY(login->SpeedButton1->isEnabled());
        // The window shows its welcome page again, and nothing was downloaded.
        PATIENT_COMPARE(f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").size(), 2);
        PATIENT_VERIFY(f->server.answerAbandoned(kCheckPath));
        QVERIFY(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
    }

    void checkWhoseRequestFailsEnds_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("why");  // the end of the record: the browser's cause, the proxy
        QTest::newRow("connection refused") << QStringLiteral("refused") << QStringLiteral(": net::ERR_CONNECTION_REFUSED");
        QTest::newRow("connection dropped mid-answer") << QStringLiteral("dropped") << QStringLiteral(": net::ERR_CONTENT_LENGTH_MISMATCH");
        QTest::newRow("certificate refused") << QStringLiteral("certificate") << QStringLiteral(": net::ERR_CERT_AUTHORITY_INVALID");
        QTest::newRow("proxy down") << QStringLiteral("proxy")
                                    << QStringLiteral(": net::ERR_PROXY_CONNECTION_FAILED (through the proxy %1)").arg(QString::fromLatin1(kDeadProxy));
        QTest::newRow("name not found") << QStringLiteral("name") << QStringLiteral(": net::ERR_NAME_NOT_RESOLVED");
        QTest::newRow("error status") << QStringLiteral("500") << QStringLiteral(": HTTP status 500");
        // Nothing fails, but no command comes: the bound ends it.
        QTest::newRow("answer without a command") << QStringLiteral("no command")
                                                  << QStringLiteral(": the answer to the update check sent no command within 30 s");
    }

    void checkWhoseRequestFailsEnds()
    {
        QFETCH(QString, fault);
        QFETCH(QString, why);
        if (!namespaces)
            QSKIP(kNoNamespace);
        QVERIFY(QDir().mkpath(QStringLiteral("log")));
        // An update is on offer: an answer that counted would install it.
        QString error;
        publish(signedFiles(&error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);

        // The welcome page came; the check's request fails.
        std::unique_ptr<TestCertificates> certificates;
        NginxServer tls;
        if (fault == QLatin1String("refused")) {
            SetServiceHost(QStringLiteral("127.0.0.1:%1").arg(FreePort()));
        } else if (fault == QLatin1String("dropped")) {
            f->server.route(kCheckPath, [](const TestHttpServer::Request&) {
                TestHttpServer::Response cut = Html(QByteArray(8192, ' ') + GoTo("/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.5"));
                cut.cutAfter = 4096;
                return cut;
            });
        } else if (fault == QLatin1String("certificate")) {
            // A certificate of an authority the user never trusted.
            certificates = std::make_unique<TestCertificates>(QStringLiteral("IP:127.0.0.1"));
            QVERIFY2(certificates->Problem().isEmpty(), qPrintable(certificates->Problem()));
            const int port = FreePort();
            const QString started = tls.Start(QStringLiteral("  server { listen 127.0.0.1:%1 ssl; ssl_certificate %2; "
                                                             "ssl_certificate_key %3; location / { return 200 'answer'; } }\n")
                                                  .arg(port)
                                                  .arg(certificates->CertFile(QStringLiteral("good")), certificates->KeyFile(QStringLiteral("good"))));
            QVERIFY2(started.isEmpty(), qPrintable(started));
            SetServiceHost(QStringLiteral("https://127.0.0.1:%1").arg(port));
        } else if (fault == QLatin1String("proxy")) {
            SetServiceHost(QStringLiteral("https://") + kUnreachableHost);
        } else if (fault == QLatin1String("name")) {
            SetServiceHost(kUnknownName);
        } else if (fault == QLatin1String("no command")) {
            answerCheckWith("checking");
        } else {
            f->server.route(kCheckPath, [](const TestHttpServer::Request&) {
                TestHttpServer::Response busy = Html("busy");
                busy.status = 500;
                return busy;
            });
        }
        const QString checkUrl = ServiceBaseUrl() + QStringLiteral("system/chkupdate.asp");
        QList<bool> dialogGoneAtBox, buttonEnabledAtBox;
        f->onBox = [&](const MessageBoxRequest& box) {
            if (box.text == kFailedText) {
                dialogGoneAtBox.append(fm_waitingmsg == nullptr);
                buttonEnabledAtBox.append(login->SpeedButton1->isEnabled());
            }
        };
        clickCheck(login);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(dialog);
        QVERIFY(!login->SpeedButton1->isEnabled());

        // The check ends with the failure box and a record of the browser's cause.
        PATIENT_VERIFY(f->sawBox(kFailedText));
        const auto failures = [this] {
            return std::count_if(f->boxes.begin(), f->boxes.end(), [](const MessageBoxRequest& box) { return box.text == kFailedText; });
        };
        QCOMPARE(failures(), 1);
        const MessageBoxRequest box = *std::find_if(f->boxes.begin(), f->boxes.end(), [](const MessageBoxRequest& b) { return b.text == kFailedText; });
        QCOMPARE(box.caption, product::kErrorCaption);
        QCOMPARE(box.flags, unsigned(MB_OK | MB_ICONERROR));
        QCOMPARE(dialogGoneAtBox, QList<bool>{true});
        QCOMPARE(buttonEnabledAtBox, QList<bool>{true});
        QVERIFY(login->SpeedButton1->isEnabled());
        QVERIFY(dialog.isNull());
        QCOMPARE(fm_waitingmsg, nullptr);
        const QString record = QStringLiteral("Update failed: ") + checkUrl + why;
        PATIENT_VERIFY(ErrorLog().contains(record));
        QVERIFY2(ErrorLog().count(QStringLiteral("Update failed: ")) == 1, qPrintable(ErrorLog()));

        // A late answer to it changes nothing: neither command is obeyed. Each is let through the
        // window's dispatcher before the next; once the page after them has arrived, what the
        // commands started would have been seen.
        const int boxesBefore = f->boxes.size();
        const auto dispatched = std::make_shared<QStringList>();
        login->IE1->OnBeforeNavigate2 = [dispatched, dispatcher = login->IE1->OnBeforeNavigate2](const QString& url, bool& cancel) {
            dispatcher(url, cancel);
            dispatched->append(url);
        };
        for (const QString& command : {QStringLiteral("system/chkvipclient.asp?appversion=7.6.5.5"), QStringLiteral("system/updatecomplete.asp")}) {
            login->IE1->Navigate(ServiceBaseUrl() + command);
            PATIENT_VERIFY(dispatched->contains(ServiceBaseUrl() + command));
        }
        login->IE1->Navigate(f->server.base() + QStringLiteral("/after.html"));
        QVERIFY(f->server.waitForRequest("/after.html", GuiFixture::kPatienceMs));
        QCOMPARE(failures(), 1);
        QVERIFY(!f->sawBox(kCompleteText));
        QVERIFY(!login->findChild<UpdateDownloadJob*>());
        QVERIFY(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(login->SpeedButton1->isEnabled());
        QCOMPARE(ErrorLog().count(QStringLiteral("Update failed: ")), 1);
        // The browser's certificate refusal is the only other box.
        for (int i = boxesBefore; i < f->boxes.size(); ++i)
            QVERIFY2(fault == QLatin1String("certificate") && f->boxes[i].text.startsWith(QStringLiteral("无法安全地连接到")),
                     qPrintable(f->boxes[i].text));
    }

    void commandAddressesOfOtherSitesAreOrdinaryPages_data()
    {
        QTest::addColumn<QByteArray>("welcome");  // the service site's welcome page
        QTest::addColumn<QByteArray>("otherPage");  // the page of the other site, at /other.html
        QTest::addColumn<QByteArray>("loads");      // what the browser asks for in the end
        QTest::addColumn<bool>("counts");           // the command counts: a download starts
        // The other site is the same server under another name.
        const QByteArray update = "/brevmontvip/system/chkvipclient.asp?appversion=9";
        const QByteArray other = "http://localhost:PORT";
        QTest::newRow("update command of another host")
            << QByteArray("<a id=go href='" + other + update + "'>go</a><script>document.getElementById('go').click()</script>")
            << QByteArray() << update << false;
        QTest::newRow("close command of another host")
            << QByteArray("<script>location.href='" + other + "/closewin_CLOSE.asp'</script>") << QByteArray()
            << QByteArray("/closewin_CLOSE.asp") << false;
        QTest::newRow("complete command of another host")
            << QByteArray("<script>location.href='" + other + "/brevmontvip/system/updatecomplete.asp'</script>")
            << QByteArray() << QByteArray("/brevmontvip/system/updatecomplete.asp") << false;
        QTest::newRow("frame of another origin, to its own host's update command")
            << QByteArray("<iframe src='" + other + "/other.html'></iframe>")
            << QByteArray("<script>location.href='" + update + "'</script>") << update << false;
        QTest::newRow("frame of another origin, to the service site's update command")
            << QByteArray("<iframe src='" + other + "/other.html'></iframe>")
            << QByteArray("<script>location.href='http://127.0.0.1:PORT" + update + "'</script>") << QByteArray() << true;
    }

    void commandAddressesOfOtherSitesAreOrdinaryPages()
    {
        QFETCH(QByteArray, welcome);
        QFETCH(QByteArray, otherPage);
        QFETCH(QByteArray, loads);
        QFETCH(bool, counts);
        const QByteArray port = QByteArray::number(f->server.port());
        f->server.page("/brevmontvip/plugin/vipwelc.asp", "<html><body>" + welcome.replace("PORT", port) + "</body></html>");
        f->server.page("/other.html", "<html><body>" + otherPage.replace("PORT", port) + "</body></html>");
        f->server.page("/closewin_CLOSE.asp", "<html><body>closed?</body></html>");
        // Nothing is published: a download that starts ends in the failure message.
        QPointer<Tfm_login> login = showReadyLogin();
        QVERIFY(login);
        if (counts) {
            PATIENT_COMPARE(f->boxes.size(), 1);
            QCOMPARE(f->boxes[0].text, kFailedText);
            QVERIFY(!f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
            return;
        }
        QVERIFY(f->server.waitForRequest(loads, GuiFixture::kPatienceMs));
        // Posted commands run at once; the page after the command's has loaded long after them.
        login->IE1->Navigate(f->server.base() + QStringLiteral("/after.html"));
        QVERIFY(f->server.waitForRequest("/after.html", GuiFixture::kPatienceMs));
        QVERIFY(login);
        QVERIFY(login->isVisible());
        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(login->SpeedButton1->isEnabled());
        QVERIFY(f->boxes.isEmpty());
        QVERIFY(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty());
    }

    void commandOrder_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("downloads");

        QTest::newRow("close before complete") << QByteArray("/brevmontvip/system/updatecomplete.asp?do=CLOSE") << true << QString() << false;
        QTest::newRow("update before complete")
            << QByteArray("/brevmontvip/system/updatecomplete.asp?next=chkvipclient.asp?appversion=9") << false << kFailedText << true;
        QTest::newRow("close before update") << QByteArray("/brevmontvip/system/chkvipclient.asp?appversion=9&x=CLOSE") << true << QString() << false;
        QTest::newRow("lower-case close is no command")
            << QByteArray("/brevmontvip/system/updatecomplete.asp?do=close") << false << kCompleteText << false;
    }

    void commandOrder()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, closes);
        QFETCH(QString, box);
        QFETCH(bool, downloads);
        // Nothing is published: a download that starts ends in the failure message.
        QPointer<Tfm_login> login = showReadyLogin();
        QVERIFY(login);
        navigate(login, path);
        if (closes) {
            PATIENT_VERIFY(login.isNull());
            QVERIFY(f->boxes.isEmpty());
            QVERIFY(f->server.requestsTo(path).isEmpty());  // the command's navigation is cancelled
        } else {
            PATIENT_COMPARE(f->boxes.size(), 1);
            QCOMPARE(f->boxes[0].text, box);
            QVERIFY(login);
            QVERIFY(login->isVisible());
            PATIENT_COMPARE(f->server.requestsTo(path).size(), 1);
        }
        QCOMPARE(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty(), !downloads);
        if (downloads)  // the signature comes first; nothing is published, so it ends there
            QCOMPARE(f->server.requestsTo("/brevmontvip/appupdate/").first().target, kClientPath + ".minisig");
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
    }

    void updateNeededHandsOverToTheUpdater_data()
    {
        QTest::addColumn<bool>("afterCheck");
        QTest::newRow("answer to a check") << true;
        QTest::newRow("command without a check") << false;
    }

    void updateNeededHandsOverToTheUpdater()
    {
        QFETCH(bool, afterCheck);
        if (afterCheck && !namespaces)
            QSKIP(kNoNamespace);
        QString error;
        const UpdateFiles files = signedFiles(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        publish(files);
        const QByteArray command = "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4";
        answerCheckWith(GoTo(command));
        // An earlier attempt's client and an old updater are replaced.
        WriteFile(f->path(product::kNewClientFile), "stale client");
        WriteFile(f->path(product::kUpdaterFile), "#!/bin/sh\necho old > updater-started\n", 0700);

        auto* login = new Tfm_login(nullptr);
        GuiFixture::when([this, login] { return login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/").isEmpty(); },
                         [this, login, afterCheck, command] {
                             if (afterCheck)
                                 clickCheck(login);
                             else
                                 navigate(login, command);
                         });
        // Should the hand-over not end the modal run, end it here so that the checks below report it.
        // The termination request is posted before the updater can have started; posted calls run
        // in order, so this one, posted after it, sees it carried out.
        QPointer<Tfm_login> guard(login);
        const QString marker = f->path(QStringLiteral("updater-started"));
        GuiFixture::when([this, marker] { return QFile::exists(marker) || !f->boxes.isEmpty(); }, [guard] {
            QMetaObject::invokeMethod(qApp, [guard] {
                if (guard && guard->IsModal() && !Application->Terminated())
                    guard->SetModalResult(mrOk);
            }, Qt::QueuedConnection);
        });
        const int result = login->ShowModal();
        QCOMPARE(result, int(mrCancel));
        PATIENT_VERIFY(Application->Terminated());
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));

        QCOMPARE(ReadFile(f->path(product::kNewClientFile)), files.client);
        QCOMPARE(ReadFile(f->path(product::kUpdaterFile)), files.updater);
        QVERIFY(QFileInfo(f->path(product::kUpdaterFile)).isExecutable());
        PATIENT_COMPARE(ReadFile(f->path(QStringLiteral("updater-started"))), QByteArray("new\n"));
        QVERIFY(QDir(f->dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
        QVERIFY(!QFile::exists(ExeDir() + product::kNewClientFile));  // the current directory counts, not the program's
        QCOMPARE(f->server.requestsTo(kCheckPath).size(), afterCheck ? 1 : 0);

        const QList<TestHttpServer::Request> downloads = f->server.requestsTo("/brevmontvip/appupdate/");
        QVERIFY(downloads.size() >= 2);
        QStringList programs;
        for (const TestHttpServer::Request& request : downloads) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.headers.value("accept"), kAccept);
            QCOMPARE(request.headers.value("user-agent"), kUserAgent);
            if (!request.target.endsWith(".minisig"))
                programs << QString::fromLatin1(request.target);
        }
        QCOMPARE(programs, QStringList({QString::fromLatin1(kClientPath), QString::fromLatin1(kUpdaterPath)}));
    }

    void downloadKeepsTheWindowsAliveAndTheCloseBoxCancelsIt()
    {
        // A client of a few MiB that the host sends at 1 MiB/s.
        QString error;
        UpdateFiles files = signedFiles(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        files.client = QByteArray(4 << 20, '\x5a');
        for (int i = 0; i < files.client.size(); i += 4093)
            files.client[i] = char(i % 251);
        files.clientSignature = MinisignSign(key, files.client, keyDir.path(), false, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        publish(files);
        f->server.route(kClientPath, [client = files.client](const TestHttpServer::Request&) {
            TestHttpServer::Response response = Bytes(client);
            response.bytesPerSecond = 1 << 20;
            return response;
        });

        auto* login = new Tfm_login(nullptr);
        QPointer<Tfm_login> guard(login);
        GuiFixture::when([this, login] { return login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/").isEmpty(); },
                         [this, login] { navigate(login, "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4"); });

        // While the download runs the windows handle events: the dialog's text moves. (How still the
        // event loop stands is the update benchmark's measure.)
        QStringList texts;
        QTimer metronome;
        metronome.setInterval(20);
        connect(&metronome, &QTimer::timeout, this, [&] {
            if (fm_waitingmsg && (texts.isEmpty() || texts.last() != fm_waitingmsg->message1->text()))
                texts.append(fm_waitingmsg->message1->text());
        });
        metronome.start();

        // Once the download is under way, an update-complete command: the download goes on.
        qsizetype textsAtComplete = -1;
        GuiFixture::when([&] { return fm_waitingmsg && texts.size() >= 2 && QFile::exists(f->path(QStringLiteral("Zorvik00.exe.part"))); },
                         [&] { navigate(login, "/brevmontvip/system/updatecomplete.asp"); });
        GuiFixture::when([&] { return !f->server.requestsTo("/brevmontvip/system/updatecomplete.asp").isEmpty(); },
                         [&] { textsAtComplete = texts.size(); });
        // Then the close box, pressed while the login window is modal.
        QPointer<Tfm_waitingmsg> dialog;
        bool modalAtClose = false;
        bool sent = false;
        GuiFixture::when([&] { return fm_waitingmsg && textsAtComplete >= 0 && texts.size() >= textsAtComplete + 2; },
                         [&] {
                             dialog = fm_waitingmsg;
                             modalAtClose = login->IsModal();
                             metronome.stop();
                             sent = GuiFixture::requestClose(dialog);
                         });
        bool buttonEnabled = false;
        QStringList leftoversAtEnd;
        GuiFixture::when([&] { return sent && dialog.isNull() && login->SpeedButton1->isEnabled(); }, [&] {
            buttonEnabled = true;
            leftoversAtEnd = leftovers();
            login->SetModalResult(mrOk);
        });
        login->ShowModal();

        QVERIFY(sent);
        QVERIFY(modalAtClose);
        QVERIFY2(texts.size() >= 3, qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(texts.last().contains(QStringLiteral("ZorvikUP.zip")) && texts.last().contains(QStringLiteral("/ 4.0 MB")),
                 qPrintable(texts.last()));
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
        QVERIFY(!Application->Terminated());
        QVERIFY(dialog.isNull());
        QVERIFY(buttonEnabled);
        QCOMPARE(leftoversAtEnd, QStringList());
        QVERIFY(f->server.requestsTo(kUpdaterPath).isEmpty());
        QVERIFY(!QFile::exists(f->path(product::kUpdaterFile)));
        PATIENT_VERIFY(guard.isNull());
    }

    void downloadThatGetsNothingEndsWithoutATrace_data()
    {
        QTest::addColumn<QString>("act");  // what the user does while the host sends nothing
        QTest::newRow("close box") << QStringLiteral("close box");
        QTest::newRow("Esc") << QStringLiteral("Esc");
        QTest::newRow("login window closed") << QStringLiteral("close login");
        QTest::newRow("second update-needed command") << QStringLiteral("again");
    }

    void downloadThatGetsNothingEndsWithoutATrace()
    {
        QFETCH(QString, act);
        QString error;
        publish(signedFiles(&error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The host answers the client's download with its headers and then nothing at all.
        f->server.route(kClientPath, [](const TestHttpServer::Request&) {
            TestHttpServer::Response silent = Bytes(QByteArray(4096, 'z'));
            silent.held = [] { return true; };
            silent.heldFromStart = true;
            return silent;
        });
        const auto clientDownloads = [this] {
            int count = 0;
            for (const TestHttpServer::Request& request : f->server.requestsTo(kClientPath))
                count += request.target == kClientPath;
            return count;
        };
        QPointer<Tfm_login> login = showReadyLogin();
        QVERIFY(login);
        PATIENT_COMPARE(login->Caption(), kWelcomeCaption);
        const QByteArray command = "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4";
        navigate(login, command);
        PATIENT_VERIFY(fm_waitingmsg && clientDownloads() == 1);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        PATIENT_COMPARE(login->Caption(), kDownloadCaption);  // the host's page is shown

        if (act == QLatin1String("close box")) {
            QVERIFY(GuiFixture::requestClose(dialog));
        } else if (act == QLatin1String("Esc")) {
            GuiFixture::key(dialog, Qt::Key_Escape);
        } else if (act == QLatin1String("close login")) {
            QVERIFY(GuiFixture::requestClose(login));
        } else {
            // The second command starts nothing: pages load one after another, so once the next
            // one has arrived, a second download would have been asked for.
            navigate(login, command + "&again");
            navigate(login, "/brevmontvip/plugin/vipwelc.asp?after");
            QVERIFY(f->server.waitForRequest("/brevmontvip/plugin/vipwelc.asp?after", GuiFixture::kPatienceMs));
            QCOMPARE(clientDownloads(), 1);
            QVERIFY(dialog);
            QVERIFY(!login->SpeedButton1->isEnabled());
            QVERIFY(GuiFixture::requestClose(dialog));
        }

        // The transfer is given up though nothing arrives, and nothing is left of it.
        PATIENT_VERIFY(f->server.answerAbandoned(kClientPath));
        if (act == QLatin1String("close login")) {
            // The download ends with its window; the waiting dialog goes with the program, which
            // ends with its login window.
            PATIENT_VERIFY(!login || !login->isVisible());
            DestroyWaitingDialog();
        } else {
            PATIENT_COMPARE(WaitingDialogs(), 0);
            PATIENT_VERIFY(login->SpeedButton1->isEnabled());
            verifyWelcomePageShownAgain(login);
        }
        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
        QCOMPARE(clientDownloads(), 1);
        QVERIFY(f->server.requestsTo(kUpdaterPath).isEmpty());
        QCOMPARE(leftovers(), QStringList());
        QVERIFY(!QFile::exists(f->path(product::kUpdaterFile)));
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        delete login.data();
    }

    void cancelAfterBothProgramsAreInPlacesNothing()
    {
        QString error;
        const UpdateFiles files = signedFiles(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        publish(files);
        // The updater comes without a length, so the one report of its length is the download's
        // own, given once the whole file is in and before anything is placed. It waits until the
        // test listens.
        const auto listening = std::make_shared<std::atomic<bool>>(false);
        f->server.route(kUpdaterPath, [updater = files.updater, listening](const TestHttpServer::Request&) {
            TestHttpServer::Response response = Bytes(updater);
            response.announcedLength = -1;
            response.held = [listening] { return !listening->load(); };
            response.heldFromStart = true;
            return response;
        });
        const QByteArray oldUpdater = "#!/bin/sh\necho old > updater-started\n";
        WriteFile(f->path(product::kUpdaterFile), oldUpdater, 0700);

        QPointer<Tfm_login> login = showReadyLogin();
        QVERIFY(login);
        navigate(login, "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4");
        PATIENT_VERIFY(login->findChild<UpdateDownloadJob*>());
        UpdateDownloadJob* job = login->findChild<UpdateDownloadJob*>();
        std::atomic<qint64> cancelledAt{-1};
        // On the download's thread: the cancel arrives exactly then, as the user's would.
        connect(job, &UpdateDownloadJob::Progressed, job, [job, &cancelledAt](const QString& file, qint64 received, qint64 total) {
            if (file == QLatin1String("ZorvikpatchUP.zip") && total >= 0 && cancelledAt < 0) {
                cancelledAt = received;
                job->Cancel();
            }
        }, Qt::DirectConnection);
        *listening = true;

        const QPointer<UpdateDownloadJob> ended(job);
        PATIENT_VERIFY(ended.isNull());  // its end was handled
        QCOMPARE(cancelledAt.load(), qint64(files.updater.size()));
        QVERIFY(!f->server.answerAbandoned(kUpdaterPath));  // both files came in whole
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(ReadFile(f->path(product::kUpdaterFile)), oldUpdater);
        QVERIFY(!QFile::exists(f->path(QStringLiteral("updater-started"))));
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
        PATIENT_COMPARE(WaitingDialogs(), 0);
        QVERIFY(login->isVisible());
        QVERIFY(login->SpeedButton1->isEnabled());
        delete login.data();
    }

    void updaterThatCannotBeRemovedKeepsTheNewClientForIt()
    {
        QString error;
        const UpdateFiles files = signedFiles(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        publish(files);
        const QByteArray oldUpdater = "#!/bin/sh\necho old > updater-started\n";
        WriteFile(f->path(product::kUpdaterFile), oldUpdater);
        QVERIFY(QFile::setPermissions(f->path(product::kUpdaterFile), QFile::ReadOwner | QFile::ExeOwner));

        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        navigate(login, "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4");
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kFailedText);
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        QVERIFY(login->isVisible());
        // The next start finds the new client and hands it to the old updater.
        QCOMPARE(ReadFile(f->path(product::kNewClientFile)), files.client);
        QCOMPARE(ReadFile(f->path(product::kUpdaterFile)), oldUpdater);
        QVERIFY(!QFile::exists(f->path(QStringLiteral("updater-started"))));
        QVERIFY(QDir(f->dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
    }

    void updateNeededFailureChangesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("client missing") << QStringLiteral("client 404");
        QTest::newRow("updater missing") << QStringLiteral("updater 404");
        QTest::newRow("signature missing") << QStringLiteral("signature 404");
        QTest::newRow("client signed with another key") << QStringLiteral("other key");
        QTest::newRow("updater changed after signing") << QStringLiteral("tampered");
        QTest::newRow("server error") << QStringLiteral("500");
    }

    void updateNeededFailureChangesNothing()
    {
        QFETCH(QString, fault);
        QString error;
        UpdateFiles files = signedFiles(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        if (fault == QLatin1String("client 404"))
            files.client = QByteArray();
        else if (fault == QLatin1String("updater 404"))
            files.updater = QByteArray();
        else if (fault == QLatin1String("signature 404"))
            files.updaterSignature = QByteArray();
        else if (fault == QLatin1String("other key"))
            files.clientSignature = MinisignSign(otherKey, files.client, keyDir.path(), false, &error, QStringLiteral("ZorvikUP.zip"));
        else if (fault == QLatin1String("tampered"))
            files.updater += "echo changed >> updater-started\n";
        QVERIFY2(error.isEmpty(), qPrintable(error));
        publish(files);
        if (fault == QLatin1String("500"))
            f->server.route(kUpdaterPath, [](const TestHttpServer::Request&) {
                TestHttpServer::Response response = Html("busy");
                response.status = 500;
                return response;
            });
        const QByteArray oldUpdater = "#!/bin/sh\necho old > updater-started\n";
        WriteFile(f->path(product::kUpdaterFile), oldUpdater, 0700);

        // The command alone, as a page of the service site sends it: no machine identification.
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        navigate(login, "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4");

        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kFailedText);
        QCOMPARE(f->boxes[0].caption, product::kErrorCaption);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        QVERIFY(!f->server.requestsTo(kClientPath).isEmpty());
        for (const TestHttpServer::Request& request : f->server.requestsTo("/brevmontvip/appupdate/")) {
            QCOMPARE(request.headers.value("accept"), kAccept);
            QCOMPARE(request.headers.value("user-agent"), kUserAgent);
        }

        PATIENT_VERIFY(!f->server.requestsTo("/brevmontvip/system/chkvipclient.asp").isEmpty());  // not cancelled
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        QVERIFY(login->isVisible());
        // The window is back where a new check can start.
        QCOMPARE(fm_waitingmsg, nullptr);
        PATIENT_COMPARE(WaitingDialogs(), 0);
        QVERIFY(login->SpeedButton1->isEnabled());
        verifyWelcomePageShownAgain(login);
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(ReadFile(f->path(product::kUpdaterFile)), oldUpdater);
        QVERIFY(!QFile::exists(f->path(QStringLiteral("updater-started"))));
    }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
