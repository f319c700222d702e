// The check for updates of the login window against a loopback service host: the posted machine
// identification, the two answers the service host steers the browser with, and the hand-over
// to the updater with signed downloads.

#include "accedb.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "f_waitingmsg.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"
#include "product/product.h"
#include "vcl/browser.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {
const QByteArray kCheckPath = "/brevmontvip/system/chkupdate.asp";
const QByteArray kClientPath = "/brevmontvip/appupdate/ZorvikUP.zip";
const QByteArray kUpdaterPath = "/brevmontvip/appupdate/ZorvikpatchUP.zip";
const QByteArray kAccept = "text/html, */*";
const QByteArray kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
const QString kCompleteText = QStringLiteral("检查更新完成");
const QString kFailedText = QStringLiteral("升级文件失败！");
constexpr char kNoAddresses[] = "no network adapter with a hardware address and an IPv4 address here: the check ends before posting";
const QByteArray kUpdaterScript = "#!/bin/sh\necho new > updater-started\n";

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return !executable || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The real minisign tool: a password-less key pair, and detached signatures made with it.
struct SigningKey {
    QString secretFile;
    QByteArray publicLine;
};

bool RunMinisign(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(QStringLiteral(MINISIGN_EXECUTABLE), arguments);
    process.closeWriteChannel();
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = QStringLiteral("minisign %1: %2").arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()));
    return false;
}

bool MakeKey(const QString& dir, const QString& name, SigningKey& key, QString* error)
{
    const QString publicFile = QDir(dir).filePath(name + QStringLiteral(".pub"));
    key.secretFile = QDir(dir).filePath(name + QStringLiteral(".key"));
    if (!RunMinisign({"-G", "-f", "-W", "-p", publicFile, "-s", key.secretFile}, error))
        return false;
    const QList<QByteArray> lines = ReadFile(publicFile).split('\n');
    key.publicLine = lines.size() >= 2 ? lines[1].trimmed() : QByteArray();
    return !key.publicLine.isEmpty();
}

QByteArray Sign(const SigningKey& key, const QByteArray& data, const QString& dir, QString* error)
{
    const QString file = QDir(dir).filePath(QStringLiteral("payload"));
    const QString signature = file + QStringLiteral(".minisig");
    QFile::remove(signature);
    if (!WriteFile(file, data)) {
        *error = QStringLiteral("cannot write ") + file;
        return {};
    }
    if (!RunMinisign({"-S", "-s", key.secretFile, "-m", file, "-x", signature}, error))
        return {};
    return ReadFile(signature);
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
} // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    QTemporaryDir keyDir;
    SigningKey key;
    SigningKey otherKey;
    QString adapter;
    QString address;
    bool haveAddresses = false;

    Tfm_login* showReadyLogin()
    {
        auto* login = new Tfm_login(nullptr);
        login->show();
        const bool ready = QTest::qWaitFor([&] {
            return login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty();
        }, 20000);
        return ready ? login : nullptr;
    }

    void navigate(Tfm_login* login, const QByteArray& path)
    {
        login->IE1->Navigate(f->server.base() + QString::fromLatin1(path));
    }

    // The service host's update files: the bytes of each and its signature.
    struct UpdateFiles {
        QByteArray client = QByteArrayLiteral("new client \x01\x02\xff\r\n\x00 end");
        QByteArray updater = kUpdaterScript;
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

    UpdateFiles signedFiles()
    {
        UpdateFiles files;
        QString error;
        files.clientSignature = Sign(key, files.client, keyDir.path(), &error);
        files.updaterSignature = Sign(key, files.updater, keyDir.path(), &error);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
        return files;
    }

    void answerCheckWith(const QByteArray& html)
    {
        f->server.route(kCheckPath, [html](const TestHttpServer::Request&) { return Html(html); });
    }

    QStringList leftovers() const
    {
        return QDir(f->dir.path()).entryList({QStringLiteral("*.part"), product::NewClientFile}, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keyDir.isValid());
        QString error;
        QVERIFY2(MakeKey(keyDir.path(), QStringLiteral("update"), key, &error), qPrintable(error));
        QVERIFY2(MakeKey(keyDir.path(), QStringLiteral("other"), otherKey, &error), qPrintable(error));
        haveAddresses = GetAdapterAddress(adapter) && GetLocalIPAddress(address);
    }

    void init()
    {
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        f->server.page("/brevmontvip/system/updatecomplete.asp", "<html><body>done</body></html>");
        f->server.page("/brevmontvip/system/chkvipclient.asp", "<html><body>update</body></html>");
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
        if (!haveAddresses)
            QSKIP(kNoAddresses);
        answerCheckWith("checking");
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);

        QTest::mouseClick(login->SpeedButton1, Qt::LeftButton);
        QVERIFY(fm_waitingmsg);
        QVERIFY(fm_waitingmsg->isVisible());
        QVERIFY(fm_waitingmsg->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(fm_waitingmsg->message1->text(), QStringLiteral("正在检查更新......"));
        QVERIFY(!login->SpeedButton1->isEnabled());
        QVERIFY(login->isEnabled());  // the window stays usable while the check runs
        QVERIFY(f->boxes.isEmpty());

        QVERIFY(f->server.waitForRequest(kCheckPath));
        const QList<TestHttpServer::Request> posts = f->server.requestsTo(kCheckPath);
        QCOMPARE(posts.size(), 1);
        const TestHttpServer::Request& post = posts[0];
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.target, kCheckPath);

        const QString expected = QStringLiteral("machid=") + GetMachineId() + QStringLiteral("&macstr=") + adapter
                                 + QStringLiteral("&cip=") + address + QStringLiteral("&appversion=") + GetAppVersion();
        QCOMPARE(post.body, expected.toLatin1());

        // The same body judged on its own: four fields in order, sent as written.
        for (const char c : {'\r', '\n', '\0', '%', '+', ' '})
            QVERIFY2(!post.body.contains(c), qPrintable(QStringLiteral("byte %1 in the body").arg(int(c))));
        QVERIFY(!post.body.endsWith('&'));
        const QList<QByteArray> fields = post.body.split('&');
        QCOMPARE(fields.size(), 4);
        const QList<QByteArray> names = {"machid", "macstr", "cip", "appversion"};
        for (int i = 0; i < fields.size(); ++i)
            QCOMPARE(fields[i].left(fields[i].indexOf('=')), names[i]);
        const QByteArray machid = fields[0].mid(7);
        QVERIFY(!machid.isEmpty());
        const QByteArray macstr = fields[1].mid(7);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{12}$")).match(QString::fromLatin1(macstr)).hasMatch(), macstr.constData());
        // The identifier interleaves volume and adapter texts, so every adapter digit is in it.
        QVERIFY(machid.size() >= macstr.size());
        const QByteArray cip = fields[2].mid(4);
        QHostAddress parsed;
        QVERIFY2(parsed.setAddress(QString::fromLatin1(cip)) && parsed.protocol() == QAbstractSocket::IPv4Protocol, cip.constData());
        QVERIFY(!parsed.isLoopback());
        QCOMPARE(fields[3], QByteArray("appversion=7.6.5.4"));  // this test's own version information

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
        // For the click alone the window's thread enters a network namespace of its own; the
        // server's thread and the browser's processes stay where they are. The namespace ends
        // with the thread's return.
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        QVERIFY(home >= 0);
        if (::unshare(CLONE_NEWNET) != 0) {
            ::close(home);
            QSKIP("a network namespace of one's own needs root");
        }
        QString failed;
        for (const QString& command : setup) {
            QProcess ip;  // started from this thread, so inside its namespace
            ip.start(QStringLiteral("ip"), command.split(QLatin1Char(' ')));
            if (!ip.waitForFinished(30000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
                failed = command + QStringLiteral(": ") + QString::fromLocal8Bit(ip.readAllStandardError());
        }
        QString adapterText, addressText;
        const bool adapterInside = GetAdapterAddress(adapterText);
        const bool addressInside = GetLocalIPAddress(addressText);
        if (failed.isEmpty())
            login->SpeedButton1->click();
        const bool back = ::setns(home, CLONE_NEWNET) == 0;
        ::close(home);
        QVERIFY(back);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(adapterInside, adapter);
        QCOMPARE(addressInside, !adapter && !setup.isEmpty());

        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(login->SpeedButton1->isEnabled());
        QVERIFY(f->boxes.isEmpty());
        // Pages load one after another: once the next one has arrived, no check was on its way.
        navigate(login, "/brevmontvip/plugin/vipwelc.asp?after");
        QVERIFY(f->server.waitForRequest("/brevmontvip/plugin/vipwelc.asp?after"));
        QVERIFY(f->server.requestsTo(kCheckPath).isEmpty());
    }

    void updateCompleteEndsTheCheck()
    {
        if (!haveAddresses)
            QSKIP(kNoAddresses);
        answerCheckWith(GoTo("/brevmontvip/system/updatecomplete.asp?result=current"));
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        // What the window looks like at the moment the message is shown.
        QList<bool> dialogGoneAtBox, buttonEnabledAtBox;
        TApplication::SetMessageBoxHook([&](const MessageBoxRequest& request) {
            f->boxes.append(request);
            dialogGoneAtBox.append(fm_waitingmsg == nullptr);
            buttonEnabledAtBox.append(login->SpeedButton1->isEnabled());
            return IDOK;
        });

        for (int round = 1; round <= 2; ++round) {  // after the message a new check can start
            login->SpeedButton1->click();
            QVERIFY(fm_waitingmsg);
            QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
            QVERIFY(!login->SpeedButton1->isEnabled());

            QTRY_COMPARE_WITH_TIMEOUT(f->boxes.size(), round, 20000);
            const MessageBoxRequest box = f->boxes.last();
            QCOMPARE(box.text, kCompleteText);
            QCOMPARE(box.caption, product::SuccessCaption);
            QCOMPARE(box.flags, unsigned(MB_OK | MB_ICONINFORMATION));
            QVERIFY(dialogGoneAtBox.last());
            QVERIFY(buttonEnabledAtBox.last());
            QVERIFY(login->SpeedButton1->isEnabled());
            QCOMPARE(fm_waitingmsg, nullptr);
            QTRY_VERIFY(dialog.isNull());
            // The command's page is not cancelled: it loads.
            QTRY_COMPARE(f->server.requestsTo("/brevmontvip/system/updatecomplete.asp").size(), round);
            QCOMPARE(f->server.requestsTo(kCheckPath).size(), round);
        }
    }

    void updateCompleteWithoutACheck()
    {
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        for (int round = 1; round <= 2; ++round) {
            navigate(login, "/brevmontvip/system/updatecomplete.asp?n=" + QByteArray::number(round));
            QTRY_COMPARE(f->boxes.size(), round);
            QCOMPARE(f->boxes.last().text, kCompleteText);
            QVERIFY(login->SpeedButton1->isEnabled());
            QCOMPARE(fm_waitingmsg, nullptr);
            QTRY_COMPARE(f->server.requestsTo("/brevmontvip/system/updatecomplete.asp").size(), round);
        }
        QVERIFY(f->server.requestsTo(kCheckPath).isEmpty());
    }

    void closingTheDialogKeepsTheButtonDisabled()
    {
        if (!haveAddresses)
            QSKIP(kNoAddresses);
        answerCheckWith("checking");
        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        login->SpeedButton1->click();
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(dialog);
        QVERIFY(f->server.waitForRequest(kCheckPath));

        QVERIFY(dialog->close());  // what the close box does
        QCOMPARE(fm_waitingmsg, nullptr);
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(!login->SpeedButton1->isEnabled());
        QVERIFY(f->boxes.isEmpty());

        navigate(login, "/brevmontvip/system/updatecomplete.asp");
        QTRY_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kCompleteText);
        QVERIFY(login->SpeedButton1->isEnabled());

        login->SpeedButton1->click();
        QVERIFY(fm_waitingmsg);
        QVERIFY(fm_waitingmsg->isVisible());
        QVERIFY(!login->SpeedButton1->isEnabled());
        QTRY_COMPARE(f->server.requestsTo(kCheckPath).size(), 2);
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
            QTRY_VERIFY(login.isNull());
            QVERIFY(f->boxes.isEmpty());
            QVERIFY(f->server.requestsTo(path).isEmpty());  // the command's navigation is cancelled
        } else {
            QTRY_COMPARE(f->boxes.size(), 1);
            QCOMPARE(f->boxes[0].text, box);
            QVERIFY(login);
            QVERIFY(login->isVisible());
            QTRY_COMPARE(f->server.requestsTo(path).size(), 1);
        }
        QCOMPARE(f->server.requestsTo("/brevmontvip/appupdate/").isEmpty(), !downloads);
        if (downloads)
            QCOMPARE(f->server.requestsTo("/brevmontvip/appupdate/").first().target, kClientPath);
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
        if (afterCheck && !haveAddresses)
            QSKIP(kNoAddresses);
        const UpdateFiles files = signedFiles();
        QVERIFY(!files.clientSignature.isEmpty() && !files.updaterSignature.isEmpty());
        publish(files);
        const QByteArray command = "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4";
        answerCheckWith(GoTo(command));
        // An earlier attempt's client and an old updater are replaced.
        QVERIFY(WriteFile(f->path(product::NewClientFile), "stale client"));
        QVERIFY(WriteFile(f->path(product::UpdaterFile), "#!/bin/sh\necho old > updater-started\n", true));

        auto* login = new Tfm_login(nullptr);
        GuiFixture::when([this, login] { return login->Button1->isEnabled() && !f->server.requestsTo("/brevmontvip/plugin/").isEmpty(); },
                         [this, login, afterCheck, command] {
                             if (afterCheck)
                                 login->SpeedButton1->click();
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
        QTRY_VERIFY(Application->Terminated());
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));

        QCOMPARE(ReadFile(f->path(product::NewClientFile)), files.client);
        QCOMPARE(ReadFile(f->path(product::UpdaterFile)), files.updater);
        QVERIFY(QFileInfo(f->path(product::UpdaterFile)).isExecutable());
        QTRY_COMPARE(ReadFile(f->path(QStringLiteral("updater-started"))), QByteArray("new\n"));
        QVERIFY(QDir(f->dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
        QVERIFY(!QFile::exists(ExeDir() + product::NewClientFile));  // the current directory counts, not the program's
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

    void updaterThatCannotBeRemovedKeepsTheNewClientForIt()
    {
        const UpdateFiles files = signedFiles();
        publish(files);
        const QByteArray oldUpdater = "#!/bin/sh\necho old > updater-started\n";
        QVERIFY(WriteFile(f->path(product::UpdaterFile), oldUpdater));
        QVERIFY(QFile::setPermissions(f->path(product::UpdaterFile), QFile::ReadOwner | QFile::ExeOwner));

        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        navigate(login, "/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4");
        QTRY_COMPARE_WITH_TIMEOUT(f->boxes.size(), 1, 20000);
        QCOMPARE(f->boxes[0].text, kFailedText);
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        QVERIFY(login->isVisible());
        // The next start finds the new client and hands it to the old updater.
        QCOMPARE(ReadFile(f->path(product::NewClientFile)), files.client);
        QCOMPARE(ReadFile(f->path(product::UpdaterFile)), oldUpdater);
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
        if (!haveAddresses)
            QSKIP(kNoAddresses);
        UpdateFiles files = signedFiles();
        QString error;
        if (fault == QLatin1String("client 404"))
            files.client = QByteArray();
        else if (fault == QLatin1String("updater 404"))
            files.updater = QByteArray();
        else if (fault == QLatin1String("signature 404"))
            files.updaterSignature = QByteArray();
        else if (fault == QLatin1String("other key"))
            files.clientSignature = Sign(otherKey, files.client, keyDir.path(), &error);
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
        answerCheckWith(GoTo("/brevmontvip/system/chkvipclient.asp?appversion=7.6.5.4"));
        const QByteArray oldUpdater = "#!/bin/sh\necho old > updater-started\n";
        QVERIFY(WriteFile(f->path(product::UpdaterFile), oldUpdater, true));

        Tfm_login* login = showReadyLogin();
        QVERIFY(login);
        login->SpeedButton1->click();
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(dialog);

        QTRY_COMPARE_WITH_TIMEOUT(f->boxes.size(), 1, 20000);
        QCOMPARE(f->boxes[0].text, kFailedText);
        QCOMPARE(f->boxes[0].caption, product::ErrorCaption);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        QVERIFY(!f->server.requestsTo(kClientPath).isEmpty());
        for (const TestHttpServer::Request& request : f->server.requestsTo("/brevmontvip/appupdate/")) {
            QCOMPARE(request.headers.value("accept"), kAccept);
            QCOMPARE(request.headers.value("user-agent"), kUserAgent);
        }

        QTRY_VERIFY(!f->server.requestsTo("/brevmontvip/system/chkvipclient.asp").isEmpty());  // not cancelled
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
        QVERIFY(login->isVisible());
        QCOMPARE(fm_waitingmsg, dialog.data());
        QVERIFY(dialog->isVisible());
        QVERIFY(!login->SpeedButton1->isEnabled());
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(ReadFile(f->path(product::UpdaterFile)), oldUpdater);
        QVERIFY(!QFile::exists(f->path(QStringLiteral("updater-started"))));
    }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
