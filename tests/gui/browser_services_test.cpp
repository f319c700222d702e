// What the browser windows do for the web application besides showing it: files offered for
// download, printing, sign-in prompts, untrusted certificates, permission requests, the clipboard and the kept
// session, against pages of a loopback server and real Qt WebEngine windows.
#include "browser_session.h"
#include "desktop_input.h"
#include "f_ie.h"
#include "gui_fixture.h"
#include "process_test_support.h"
#include "product/product.h"
#include "vcl/browser.h"
#include "vcl/browser_dialogs.h"
#include "vcl/browser_downloads.h"
#include "vcl/browser_profile.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {
// Set by the CTest entry that starts the test under unshare: a mount made here is seen by this
// process and its children only.
bool InMountNamespaceOfItsOwn()
{
    // True only when the variable holds exactly 1; unset or non-numeric values read as 0, so tests
    // that need their own mount namespace skip under a plain run.
    return qEnvironmentVariableIntValue("ZORVIK_TEST_OWN_MOUNT_NAMESPACE") == 1;
}

// Who besides the owner may read a file made now, by the process's umask.
QFile::Permissions NewFileReadBits()
{
    // A umask can only be read by setting one, so it is set to 0 here and put back on the next
    // line before anything else runs.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Group read is kept unless the mask has 040, and other read unless it has 04: umask 022 gives
    // ReadGroup|ReadOther, 027 gives ReadGroup only, and 077 gives neither.
    return QFile::Permissions((mask & 040) ? 0 : int(QFile::ReadGroup)) | ((mask & 04) ? QFile::Permissions() : QFile::ReadOther);
}

QByteArray Page(const QByteArray& title, const QByteArray& body = QByteArray())
{
    // The title is what the tests read back through the window's title() to know a page loaded;
    // utf-8 is declared so Chinese text in bodies and scripts reads correctly.
    return "<html><head><meta charset='utf-8'><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A page behind Basic authentication in the realm "Waybills": "Inside" for the expected
// authorization (any, when none is given), else the 401 answer "Denied".
TestHttpServer::Handler BasicChallenge(const QByteArray& expected = QByteArray())
{
    // Captures expected by value, so the handler stays valid after BasicChallenge returns and the
    // route keeps it.
    return [expected](const TestHttpServer::Request& request) {
        TestHttpServer::Response r;
        // The header is looked up under its lower-case name, as the other handlers and request
        // checks here do.
        const QByteArray given = request.headers.value("authorization");
        // With no expected value, any non-empty authorization passes: BasicChallenge() lets in
        // whatever the prompt sent, while BasicChallenge(x) needs the exact header, so a wrong
        // password gets 401 again.
        if (!given.isEmpty() && (expected.isEmpty() || given == expected)) {
            r.body = Page("Inside");
            return r;
        }
        // The 401 with a Basic challenge is what makes the browser call the credentials hook;
        // "Denied" is the page left showing when the user cancels.
        r.status = 401;
        r.body = Page("Denied", "no entry");
        // The realm named here reaches the hook as CredentialsRequest::realm, which the tests
        // compare with "Waybills".
        r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"Waybills\"")));
        return r;
    };
}

// Makes the browser treat the answer as a download; the tests pass -1 for a whole transfer and a
// byte count, such as 100000 of 400000, for a transfer cut short.
TestHttpServer::Response Attachment(const QByteArray& name, const QByteArray& body, qint64 cutAfter = -1)
{
    TestHttpServer::Response r;
    r.contentType = "application/octet-stream";
    r.body = body;
    r.cutAfter = cutAfter;
    // This header is appended last, so a test can swap its value through headers.last(), as
    // serverFileNameIsOfferedPlain does for the filename* form.
    r.headers.append(qMakePair(QByteArray("Content-Disposition"), "attachment; filename=\"" + name + "\""));
    return r;
}

QByteArray RandomBytes(int size)
{
    // Random content lets a byte-for-byte comparison catch a truncated file or two downloads saved
    // under each other's names; size 0 gives an empty array for the empty-file row.
    QByteArray bytes(size, '\0');
    for (char& c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QStringList FilesIn(const QString& folder)
{
    // Hidden is included so a leftover dot-file in the folder also makes the comparison fail;
    // folders are not listed.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// An HTTPS host with a self-signed certificate made for the test.
class SelfSignedHost {
public:
    // Key and certificate are written into dir, so they go away with the fixture's folder.
    explicit SelfSignedHost(const QString& dir)
    {
        const QString key = dir + QStringLiteral("/tls.key"), cert = dir + QStringLiteral("/tls.crt");
        // openssl makes a 2048-bit RSA key without a passphrase (-nodes) and a certificate signed
        // by that same key, valid one day, for CN 127.0.0.1.
        const int made = QProcess::execute(QStringLiteral("openssl"),
                                           {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                                            QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                            QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        QFile keyFile(key), certFile(cert);
        // On any failure the server never listens, so ok() reads false and the test stops at its
        // QVERIFY.
        if (made != 0 || !keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
            return;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
        tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        server.setSslConfiguration(tls);
        // Each pending connection is drained in a loop, since several may be waiting when the
        // signal arrives.
        QObject::connect(&server, &QSslServer::pendingConnectionAvailable, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                // readyRead is connected on the socket itself, so the connection goes when the
                // socket is destroyed; a request counted here means HTTP bytes arrived over TLS.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    ++requests;
                    // One fixed answer with Connection: close, then the socket closes; every read
                    // that arrives counts as one request.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
                    socket->disconnectFromHost();
                });
            }
        });
        // Port 0 lets the system pick a free port; base() reads it back.
        server.listen(QHostAddress::LocalHost, 0);
    }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()); }
    // False when certificate making or reading failed before listen().
    bool ok() const { return server.isListening(); }

    // Public so tests can reach the server; requests stays 0 when the browser refuses before
    // sending anything.
    QSslServer server;
    int connections = 0;
    int requests = 0;
};
} // namespace

// Each test gets a new fixture and browser session from init; cleanup clears the dialog hooks,
// closes the browser windows, ends the session and removes its data folder, so nothing passes from
// one test to the next.
class BrowserServicesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    // Owns the browser profile; it has to end before its data folder can be removed.
    std::unique_ptr<BrowserSession> session;

    // Joins the fixture server's base with a path: "/export" becomes base() + "/export".
    QString url(const QByteArray& path) const { return f->server.base() + QString::fromLatin1(path); }

    // OpenInNewPopup fills browser with the new window's view; qobject_cast yields null if that
    // view's top window is not a Tfm_ie.
    static Tfm_ie* newPopup()
    {
        TCppWebBrowser* browser = nullptr;
        OpenInNewPopup(browser);
        return qobject_cast<Tfm_ie*>(browser->window());
    }

    // The popup with the page loaded; null when the page did not load.
    Tfm_ie* popupAt(const QByteArray& path)
    {
        Tfm_ie* popup = newPopup();
        // The spy is made before Navigate, so a load that finishes at once is not missed.
        QSignalSpy loaded(popup->ie, &QWebEngineView::loadFinished);
        popup->ie->Navigate(url(path));
        // loaded[0][0] is loadFinished's ok argument, false for a failed load; the popup is then
        // left open and cleanup deletes it.
        if (!loaded.wait(GuiFixture::kPatienceMs) || !loaded[0][0].toBool())
            return nullptr;
        return popup;
    }

    // Downloads are staged here, inside the session folder, before they move to the chosen target;
    // the download tests check it is empty afterwards.
    QString stagingFolder() const { return BrowserSession::Folder() + QStringLiteral("/downloads"); }

private slots:
    void init()
    {
        // A new fixture per test; its dir is where the paths of f->path() resolve.
        f = std::make_unique<GuiFixture>();
        session = std::make_unique<BrowserSession>();
        // The tests read the error log from log/ and expect exactly one file there when something
        // was logged.
        QDir(f->dir.path()).mkpath(QStringLiteral("log"));
        // Save dialogs are expected to propose Downloads/ plus the server's name, so the folder
        // exists before the session opens.
        QDir(f->dir.path()).mkpath(QStringLiteral("Downloads"));
        // The browser profile opens here, after the folders above are in place.
        session->Open();
    }

    void cleanup()
    {
        // Hooks capture test locals by reference; resetting them keeps a later test from calling
        // into a finished test's stack.
        BrowserDialogs::SetSaveFileHook({});
        BrowserDialogs::SetCredentialsHook({});
        BrowserDialogs::SetPrintHook({});
        BrowserDialogs::SetPromptHook({});
        BrowserDialogs::SetChooseFilesHook({});
        // Pages before the profile, the profile before its folder goes.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<Tfm_ie*>(widget))
                delete widget;
        // Read before the session ends, while BrowserSession::Folder() is known to name this
        // session's folder.
        const QString folder = BrowserSession::Folder();
        // Ends the profile only after its pages were deleted above.
        session.reset();
        // The profile's last writes end shortly after it has been shut down.
        QVERIFY(QTest::qWaitFor([&] { return QDir(folder).removeRecursively(); }, GuiFixture::kPatienceMs));
        // The fixture goes last: hooks, windows and session above may still use it.
        f.reset();
    }

    void sessionIsKeptInAnOwnerOnlyDataFolder()
    {
        // The data folder sits under the fixture's HOME, in .local/share/Zorvik; the profile keeps
        // its storage and its cache in browser/ and cache/ below it.
        const QString folder = f->path(QStringLiteral(".local/share/Zorvik"));
        QCOMPARE(BrowserSession::Folder(), folder);
        QVERIFY(BrowserProfile::IsPersistent());
        QCOMPARE(TCppWebBrowser::Profile()->persistentStoragePath(), folder + QStringLiteral("/browser"));
        QCOMPARE(TCppWebBrowser::Profile()->cachePath(), folder + QStringLiteral("/cache"));
        // The folder must give its owner all three rights and group and others none, as a 0700
        // folder does.
        const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                          | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(folder).permissions() & owner, owner);
        QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());

        // A page's persistent cookie lands on disk in that folder.
        f->server.route("/remember", [](const TestHttpServer::Request&) {
            // Max-Age makes the cookie persistent, not one for the session only, so the profile
            // has to write it to disk.
            TestHttpServer::Response r;
            r.body = Page("Remember");
            r.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("remember=me; Max-Age=86400; Path=/")));
            return r;
        });
        // Loading the page is what lets the browser receive the cookie.
        QVERIFY(popupAt("/remember"));
        QVERIFY(f->boxes.isEmpty());
        // The profile writes its cookies out at the latest when it ends.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<Tfm_ie*>(widget))
                delete widget;
        // The profile writes its cookies at the latest when it ends, so the windows go first and
        // then the session.
        session.reset();
        // Searches every file under the folder, in any subfolder, for the cookie's name, since
        // which file holds cookies is not fixed here.
        const auto cookieOnDisk = [&] {
            QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("remember"))
                    return true;
            }
            return false;
        };
        // Retried, since the profile's last writes land shortly after it has been shut down.
        PATIENT_VERIFY(cookieOnDisk());
    }

    void openDataFolderIsMadeOwnerOnly()
    {
        // The session ends first so the folder exists but is not in use while its permissions are
        // widened.
        session.reset();
        const QString folder = BrowserSession::Folder();
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));  // 0755
        // Opening a session on an existing folder must narrow its permissions again.
        session = std::make_unique<BrowserSession>();
        session->Open();
        QVERIFY(BrowserProfile::IsPersistent());
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                          | QFile::WriteOther | QFile::ExeOther;
        // Group and others lose every right, whatever the folder had before.
        QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());
    }

    void unusableDataFolderFallsBackOffTheRecordWithOneQuietRecord_data()
    {
        // Two ways the folder becomes unusable: a file in its place, or a folder on a file system
        // with no room left.
        QTest::addColumn<bool>("full");  // else a file takes the folder's place
        QTest::newRow("file in the folder's place") << false;
        QTest::newRow("folder on a full file system") << true;
    }

    void unusableDataFolderFallsBackOffTheRecordWithOneQuietRecord()
    {
        QFETCH(bool, full);
        // The folder is removed so each row decides what stands at its path.
        session.reset();
        const QString folder = BrowserSession::Folder();
        // Retried, since the profile's last writes end shortly after it has been shut down.
        QVERIFY(QTest::qWaitFor([&] { return QDir(folder).removeRecursively(); }, GuiFixture::kPatienceMs));
        // Lazily unmounts on every way out of the test, QSKIP and failed checks included; with at
        // empty it does nothing.
        struct Unmount {
            QString at;
            ~Unmount()
            {
                if (!at.isEmpty())
                    QProcess::execute(QStringLiteral("umount"), {QStringLiteral("--lazy"), at});
            }
        } unmount;
        if (full) {
            // A small file system of its own, filled to the last byte, seen by this test only.
            if (!InMountNamespaceOfItsOwn())
                QSKIP("needs a mount namespace of its own: the test browser_full_disk_test runs it under unshare -m");
            // A mount needs an existing folder as its mount point.
            QVERIFY(QDir().mkpath(folder));
            // 256 KiB of tmpfs, mounted over the data folder; a nonzero exit is taken as lacking
            // the rights and the row is skipped.
            if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                            QStringLiteral("size=256k"), QStringLiteral("tmpfs"), folder})
                != 0)
                QSKIP("mounting a file system needs root");
            // Set only once the mount has succeeded, so the guard never unmounts something it did
            // not mount.
            unmount.at = folder;
            QFile filler(folder + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            // Writes 4096-byte blocks until a block is not written whole or a flush fails, that is
            // until the file system has no room left.
            while (filler.write(QByteArray(4096, 'x')) == 4096 && filler.flush()) {
            }
            filler.close();
        } else {
            // The data folder's place is taken by a file: the folder cannot be made.
            QFile blocker(folder);
            // Opening for writing makes an empty file at the folder's path, so the folder cannot
            // be made there.
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
        }

        session = std::make_unique<BrowserSession>();
        // Opening must not fail: it falls back to a profile that keeps nothing on disk.
        session->Open();
        // Both the session's own flag and the profile's state say off the record.
        QVERIFY(!BrowserProfile::IsPersistent());
        QVERIFY(TCppWebBrowser::Profile()->isOffTheRecord());
        QVERIFY(f->boxes.isEmpty());  // quiet
        // Exactly one log file, holding one record: one separator line below.
        const QStringList logs = QDir(f->path(QStringLiteral("log"))).entryList(QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(f->path(QStringLiteral("log/")) + logs[0]);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // One separator means one record: the fallback is logged once, not once per failing step.
        QCOMPARE(text.count(QStringLiteral("----------")), 1);
        QVERIFY2(text.contains(QStringLiteral("off the record")), qPrintable(text));
        if (full)  // the record names the cause
            QVERIFY2(text.contains(QStringLiteral("No space left on device")), qPrintable(text));

        // The windows work all the same.
        f->server.page("/page", Page("Page"));
        // A page still loads in the off-the-record profile.
        QVERIFY(popupAt("/page"));
        // Windows before the session, as cleanup also does.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<Tfm_ie*>(widget))
                delete widget;
        session.reset();
    }

    // A server's file name with folder parts, of either separator, a leading dot, line breaks,
    // marks that turn the text around, or more than the file system takes is offered in the save
    // dialog as a plain visible name that fits.
    void serverFileNameIsOfferedPlain_data()
    {
        QTest::addColumn<QByteArray>("serverName");
        QTest::addColumn<QString>("offered");
        // Folder parts go whichever separator they use; only the last part is offered.
        QTest::newRow("backslashes") << QByteArray("..\\..\\x4.txt") << "x4.txt";
        QTest::newRow("slashes") << QByteArray("../../x5.txt") << "x5.txt";
        // A leading dot would make a hidden file; it is dropped.
        QTest::newRow("leading dot") << QByteArray(".profile.txt") << "profile.txt";
        // Names that would show over several lines, read backwards, or not fit the file system.
        QTest::newRow("line breaks and a tab") << QByteArray("a\nb\rc\td.txt") << "a_b_c_d.txt";
        // The override mark, three bytes in UTF-8, becomes one underscore, so the name reads as
        // written.
        QTest::newRow("right-to-left override") << QByteArray("invoice\u202etxt.sh") << "invoice_txt.sh";
        // 296 letters plus ".txt" is 300 characters; the offer keeps the extension and cuts the
        // stem to 251, giving 255, the usual name limit of Linux file systems.
        QTest::newRow("300 characters") << QByteArray(296, 'a') + ".txt" << QString(251, u'a') + ".txt";
    }

    void serverFileNameIsOfferedPlain()
    {
        QFETCH(QByteArray, serverName);
        QFETCH(QString, offered);
        // In the form that carries any character (RFC 6266), as UTF-8.
        f->server.route("/export", [&](const TestHttpServer::Request&) {
            // Attachment's Content-Disposition is appended last, so headers.last() is the one
            // replaced.
            TestHttpServer::Response r = Attachment(serverName, "data");
            // Percent encoding carries control characters and the UTF-8 bytes of the override mark
            // through the header unchanged.
            r.headers.last().second = "attachment; filename*=UTF-8''" + serverName.toPercentEncoding();
            return r;
        });
        QStringList proposals;
        // Returning an empty path cancels the dialog, so no file is written; only the proposal
        // matters here.
        BrowserDialogs::SetSaveFileHook([&](const QString& proposed) {
            proposals.append(proposed);
            return QString();
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/export"));
        // One dialog for one download.
        PATIENT_COMPARE(proposals.size(), 1);
        // The offer is the fixture's Downloads folder plus the plain name.
        QCOMPARE(proposals[0], f->path(QStringLiteral("Downloads/")) + offered);
    }

    void attachmentIsSavedWhereTheDialogSays_data()
    {
        QTest::addColumn<QByteArray>("serverName");
        QTest::addColumn<QString>("chosenName");  // empty: the dialog is cancelled
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("cutAfter");
        // "other" puts the target on /dev/shm, which is not the disk of the staging folder, so the
        // move cannot be a plain rename.
        QTest::addColumn<QString>("where");  // "": beside the profile; "other": another file system; "replace": over a file
        // 300000 bytes is more than one read of the transfer.
        QTest::newRow("whole file") << QByteArray("shipments.csv") << "saved.csv" << 300000 << qint64(-1) << "";
        // A zero-byte file must still complete and be saved.
        QTest::newRow("empty file") << QByteArray("empty.txt") << "empty.txt" << 0 << qint64(-1) << "";
        // The server sends 100000 of 400000 bytes and stops.
        QTest::newRow("cut transfer") << QByteArray("big.pdf") << "big.pdf" << 400000 << qint64(100000) << "";
        // An empty chosen name makes the hook return an empty path.
        QTest::newRow("cancelled dialog") << QByteArray("report.pdf") << "" << 20000 << qint64(-1) << "";
        // 3000000 bytes are copied across file systems.
        QTest::newRow("onto another file system") << QByteArray("shipments.csv") << "saved.csv" << 3000000 << qint64(-1) << "other";
        // A file of the user's with 0640 permissions is at the target already.
        QTest::newRow("over a file of the user's") << QByteArray("shipments.csv") << "saved.csv" << 300000 << qint64(-1) << "replace";
    }

    void attachmentIsSavedWhereTheDialogSays()
    {
        QFETCH(QByteArray, serverName);
        QFETCH(QString, chosenName);
        QFETCH(int, size);
        QFETCH(qint64, cutAfter);
        QFETCH(QString, where);
        // Random content, so the comparison below catches a truncated or wrong file.
        const QByteArray bytes = RandomBytes(size);
        // The route captures bytes and cutAfter by reference; both outlive the test's requests.
        f->server.route("/export", [&](const TestHttpServer::Request&) { return Attachment(serverName, bytes, cutAfter); });
        f->server.page("/page", Page("Exports", "<a id='x' href='/export'>export</a>"));
        // The staging folder is in the profile, on the test's disk; /dev/shm is a memory file system.
        QTemporaryDir otherDisk(QStringLiteral("/dev/shm/zorvik-test-XXXXXX"));
        const QString outDir = where == QLatin1String("other") ? otherDisk.path() : f->path(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(outDir));
        // Empty target: the hook cancels the save.
        const QString target = chosenName.isEmpty() ? QString() : outDir + u'/' + chosenName;
        if (where == QLatin1String("replace")) {
            QFile old(target);
            // The old content differs from the download, so an unreplaced file would fail the
            // comparison.
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write("the user's old file") > 0);
            old.close();
            // 0640 differs from what a new file gets under the usual masks, so the check below can
            // tell a replaced file keeps the user's permissions.
            QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        }
        QStringList proposals;
        BrowserDialogs::SetSaveFileHook([&](const QString& proposed) {
            proposals.append(proposed);
            return target;
        });

        // QPointer reads null if the window closes, which the check below would catch.
        QPointer<Tfm_ie> popup = popupAt("/page");
        QVERIFY(popup);
        // The link is clicked by script, so the download starts from the page as a user's click
        // would start it.
        popup->ie->page()->runJavaScript(QStringLiteral("document.getElementById('x').click()"));
        PATIENT_COMPARE(proposals.size(), 1);
        // The proposal uses the server's name, not the name chosen later.
        QCOMPARE(proposals[0], f->path(QStringLiteral("Downloads/")) + QString::fromLatin1(serverName));
        DownloadManager* downloads = DownloadManager::Instance();

        if (target.isEmpty()) {
            // The answer is taken as the dialog closes: a download kept after it would be listed now.
            QVERIFY(downloads->Downloads().isEmpty());
        } else if (cutAfter >= 0) {
            // value(0) gives a default entry while the list is still empty, so the wait goes on
            // instead of indexing out of range.
            PATIENT_COMPARE(downloads->Downloads().value(0).state, TDownloadState::Failed);
            // Nothing of a failed transfer reaches the target.
            QVERIFY(!QFile::exists(target));
            QVERIFY(!downloads->Downloads()[0].failure.isEmpty());
            // The downloads window shows the failure.
            QVERIFY(downloads->Window()->isVisible());
        } else {
            PATIENT_COMPARE(downloads->Downloads().value(0).state, TDownloadState::Completed);
            QFile saved(target);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), bytes);
            const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
            // A replaced file keeps 0640; a new one gets owner read and write plus the read bits
            // of the umask, 0644 under umask 022.
            QCOMPARE(saved.permissions() & (owner | QFile::ReadGroup | QFile::ReadOther),
                     where == QLatin1String("replace") ? owner | QFile::ReadGroup : owner | NewFileReadBits());
            QVERIFY(downloads->Window()->isVisible());
        }
        // The out folder holds the chosen file only for a completed download, and nothing
        // otherwise.
        QCOMPARE(FilesIn(outDir), target.isEmpty() || cutAfter >= 0 ? QStringList() : QStringList{chosenName});
        // Retried: the staging folder is emptied once the download has ended.
        PATIENT_COMPARE(QDir(stagingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(popup);  // the window stays, with its page
        // Starting a download does not take the window away from its page.
        QCOMPARE(popup->ie->title(), QStringLiteral("Exports"));
        // The first box's text is shown when the check fails.
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
    }

    // The disk of the staging folder fills during the transfer: the download ends as a failure
    // that says so, and nothing is left behind. Runs in a mount namespace of its own (its CTest
    // entry starts it under unshare), where a small memory file system stands in for the disk.
    void fullDiskEndsTheDownloadSayingSo()
    {
        // Mounting over the staging folder is only done where no other process sees it.
        if (!InMountNamespaceOfItsOwn())
            QSKIP("needs a mount namespace of its own: the test browser_full_disk_test runs it under unshare -m");
        const QByteArray staging = QFile::encodeName(stagingFolder());
        // 512 KiB of tmpfs over the staging folder stands in for a disk that fills.
        QVERIFY2(::mount("tmpfs", staging.constData(), "tmpfs", 0, "size=512k") == 0, strerror(errno));
        // Detached on every way out, so the mount never outlives the test.
        auto unmount = qScopeGuard([&] { ::umount2(staging.constData(), MNT_DETACH); });
        // 4 << 20 is 4194304 bytes, eight times the 512 KiB file system, so the staging folder
        // fills before the transfer ends.
        const QByteArray bytes = RandomBytes(4 << 20);
        f->server.route("/export", [&](const TestHttpServer::Request&) { return Attachment("big.bin", bytes, -1); });
        f->server.page("/page", Page("Exports", "<a id='x' href='/export'>export</a>"));
        const QString target = f->path(QStringLiteral("big.bin"));
        // The target lies outside the staging folder, on the test's own disk.
        BrowserDialogs::SetSaveFileHook([&](const QString&) { return target; });
        Tfm_ie* popup = popupAt("/page");
        popup->ie->page()->runJavaScript(QStringLiteral("document.getElementById('x').click()"));
        DownloadManager* downloads = DownloadManager::Instance();
        // Waits for the download to leave both the dialog and the transfer, whatever state it ends
        // in.
        PATIENT_VERIFY(!downloads->Downloads().isEmpty() && downloads->Downloads()[0].state != TDownloadState::Running
                       && downloads->Downloads()[0].state != TDownloadState::Asking);
        QCOMPARE(downloads->Downloads()[0].state, TDownloadState::Failed);
        // The failure names the full disk with a fixed text, not a general error.
        QCOMPARE(downloads->Downloads()[0].failure, QStringLiteral("磁盘空间不足"));
        // A failed download leaves no target behind.
        QVERIFY(!QFile::exists(target));
        // The partial file in the staging folder goes too.
        PATIENT_COMPARE(QDir(stagingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void downloadThatEndsUnsaved_data()
    {
        // Both end with no file saved: one by the user, one by a target that cannot be written.
        QTest::addColumn<bool>("cancel");  // the cancel button pressed while it runs; else the target cannot be written
        QTest::newRow("cancel button") << true;
        QTest::newRow("target cannot be written") << false;
    }

    void downloadThatEndsUnsaved()
    {
        QFETCH(bool, cancel);
        // 200000 bytes, so the transfer is still running when it is held after its first piece.
        const QByteArray bytes = RandomBytes(200000);
        // While the cancel is to come, the transfer waits after its first piece.
        auto pressed = std::make_shared<std::atomic<bool>>(!cancel);
        f->server.route("/export", [&, pressed](const TestHttpServer::Request&) {
            TestHttpServer::Response r = Attachment("waybills.csv", bytes);
            // The server holds the transfer while this returns true, that is until the cancel has
            // been pressed.
            r.held = [pressed] { return !pressed->load(); };
            return r;
        });
        // A file where the target's folder should be: the target cannot be made.
        const QString blocker = f->path(QStringLiteral("blocker"));
        // A file where the target's folder should be, so the target below cannot be made.
        WriteFile(blocker, "a file");
        // The cancel row saves to an ordinary path, the other row to a path under the file.
        const QString target = cancel ? f->path(QStringLiteral("Downloads/waybills.csv")) : blocker + QStringLiteral("/waybills.csv");
        // Every dialog answers with that target.
        BrowserDialogs::SetSaveFileHook([&](const QString&) { return target; });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/export"));
        DownloadManager* downloads = DownloadManager::Instance();
        if (cancel) {
            // The cancel must come while the transfer runs.
            PATIENT_COMPARE(downloads->Downloads().value(0).state, TDownloadState::Running);
            QList<QPushButton*> buttons = downloads->Window()->findChildren<QPushButton*>();
            // A running download shows exactly one button, its cancel button.
            QCOMPARE(buttons.size(), 1);
            QCOMPARE(buttons[0]->text(), QStringLiteral("取消"));
            GuiFixture::click(buttons[0]);
            PATIENT_COMPARE(downloads->Downloads().value(0).state, TDownloadState::Cancelled);
            // Lets the held server handler finish once the download is cancelled.
            pressed->store(true);
        } else {
            PATIENT_COMPARE(downloads->Downloads().value(0).state, TDownloadState::Failed);
            // The failed download says why.
            QVERIFY(!downloads->Downloads()[0].failure.isEmpty());
        }
        // The downloads window stays open after either ending.
        QVERIFY(downloads->Window()->isVisible());
        QVERIFY(!QFile::exists(target));
        // Nothing is left in Downloads either, under the target's name or another.
        QCOMPARE(FilesIn(f->path(QStringLiteral("Downloads"))), QStringList());
        // Retried: the staging folder is emptied once the download has ended.
        PATIENT_COMPARE(QDir(stagingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
    }

    void severalDownloadsAtOnceFromSeveralWindows_data()
    {
        QTest::addColumn<QByteArray>("firstName");  // as the server suggests them
        QTest::addColumn<QByteArray>("secondName");
        // "together": both save dialogs are open before either is answered; "in turn": the second
        // is asked once the first is answered; "typed": in turn, and the user types the first's
        // name into the second dialog.
        QTest::addColumn<QString>("answering");
        // The file holds other bytes, so a later check sees it was not overwritten.
        QTest::addColumn<bool>("fileThere");  // a file of the first's name is in the folder already
        QTest::addColumn<QStringList>("saved");  // the names the first and the second are saved under
        QTest::newRow("two names, dialogs together") << QByteArray("one.bin") << QByteArray("two.bin") << "together" << false
                                                     << QStringList{"one.bin", "two.bin"};
        // Two downloads of one name get the plain name and then " (1)".
        QTest::newRow("one name, dialogs together") << QByteArray("same.txt") << QByteArray("same.txt") << "together"
                                                    << false << QStringList{"same.txt", "same (1).txt"};
        QTest::newRow("one name, in turn") << QByteArray("same.txt") << QByteArray("same.txt") << "in turn" << false
                                           << QStringList{"same.txt", "same (1).txt"};
        QTest::newRow("one name typed twice") << QByteArray("same.txt") << QByteArray("same.txt") << "typed" << false
                                              << QStringList{"same.txt", "same (1).txt"};
        // The name taken on disk makes the first download " (1)" and the second " (2)"; the old
        // file stays.
        QTest::newRow("one name, a file of it there") << QByteArray("same.txt") << QByteArray("same.txt") << "in turn"
                                                      << true << QStringList{"same (1).txt", "same (2).txt"};
        // The number goes before the whole double extension: logs (1).tar.gz, not logs.tar (1).gz.
        QTest::newRow("one name with a double extension") << QByteArray("logs.tar.gz") << QByteArray("logs.tar.gz")
                                                          << "in turn" << false
                                                          << QStringList{"logs.tar.gz", "logs (1).tar.gz"};
        // A name with no extension gets its number at the end.
        QTest::newRow("one name without an extension") << QByteArray("README") << QByteArray("README") << "together"
                                                       << false << QStringList{"README", "README (1)"};
    }

    void severalDownloadsAtOnceFromSeveralWindows()
    {
        QFETCH(QByteArray, firstName);
        QFETCH(QByteArray, secondName);
        QFETCH(QString, answering);
        QFETCH(bool, fileThere);
        QFETCH(QStringList, saved);
        // Three sizes, so each file's content shows which download it came from.
        const QByteArray first = RandomBytes(250000), second = RandomBytes(180000), old = RandomBytes(1000);
        const QString outDir = f->path(QStringLiteral("Downloads"));
        if (fileThere) {
            QFile there(outDir + u'/' + QString::fromLatin1(firstName));
            // The old file of the first's name, for the fileThere row.
            QVERIFY(there.open(QIODevice::WriteOnly) && there.write(old) == old.size());
        }
        // The first transfer is held until the second has its name: it is still running then.
        auto bothAnswered = std::make_shared<std::atomic<bool>>(false);
        // The first transfer is held until both dialogs are answered, so both downloads are active
        // at once.
        f->server.route("/one", [&, bothAnswered](const TestHttpServer::Request&) {
            TestHttpServer::Response r = Attachment(firstName, first);
            r.held = [bothAnswered] { return !bothAnswered->load(); };
            return r;
        });
        // The second transfer is not held.
        f->server.route("/two", [&](const TestHttpServer::Request&) { return Attachment(secondName, second); });
        QStringList asked;
        bool secondWhileFirstOpen = false;
        // Called once per save dialog; asked records each proposal in order.
        BrowserDialogs::SetSaveFileHook([&](const QString& proposed) {
            asked.append(proposed);
            if (answering == QLatin1String("together") && asked.size() == 1)
                secondWhileFirstOpen = QTest::qWaitFor([&] { return asked.size() == 2; }, GuiFixture::kPatienceMs);
            // In the typed case the second dialog is answered with the first's path, as if the
            // user typed that name.
            const QString answer = answering == QLatin1String("typed") && asked.size() == 2 ? asked[0] : proposed;
            if (asked.size() == 2)
                bothAnswered->store(true);
            return answer;
        });
        // Two windows, one download each.
        Tfm_ie* a = newPopup();
        Tfm_ie* b = newPopup();
        a->ie->Navigate(url("/one"));
        // Other than together, the second download starts only after the first dialog has been
        // asked, which fixes the order.
        if (answering != QLatin1String("together")) {
            QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, GuiFixture::kPatienceMs);
            // The first proposal already avoids a file that is there, e.g. same (1).txt when
            // same.txt exists.
            QCOMPARE(asked[0], outDir + u'/' + saved[0]);
        }
        b->ie->Navigate(url("/two"));
        DownloadManager* downloads = DownloadManager::Instance();
        // Both downloads are listed before their states are checked.
        QTRY_COMPARE_WITH_TIMEOUT(downloads->Downloads().size(), 2, GuiFixture::kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(downloads->Downloads()[0].state == TDownloadState::Completed
                                     && downloads->Downloads()[1].state == TDownloadState::Completed,
                                 GuiFixture::kPatienceMs);
        // In turn, the second dialog proposes a name that avoids the first's, e.g. same (1).txt
        // after same.txt.
        if (answering == QLatin1String("in turn"))
            QCOMPARE(asked, (QStringList{outDir + u'/' + saved[0], outDir + u'/' + saved[1]}));
        // Only the together case opens the second dialog while the first is open.
        QCOMPARE(secondWhileFirstOpen, answering == QLatin1String("together"));

        // Each file under its own name with its own content; a file that was there stays as it was.
        QStringList expected = saved;
        // A file that was there before is listed as well.
        if (fileThere)
            expected.append(QString::fromLatin1(firstName));
        expected.sort();
        QCOMPARE(FilesIn(outDir), expected);
        // An unreadable file reads as empty, which fails the comparisons below.
        const auto content = [&](const QString& name) {
            QFile file(outDir + u'/' + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        if (answering == QLatin1String("together")) {
            // Which server answer reaches the browser first is not known.
            QVERIFY(content(saved[0]) == first || content(saved[0]) == second);
            QVERIFY(content(saved[1]) == (content(saved[0]) == first ? second : first));
        } else {
            QCOMPARE(content(saved[0]), first);
            QCOMPARE(content(saved[1]), second);
            // The list keeps the second download at index 1 with its numbered target.
            QCOMPARE(downloads->Downloads()[1].target, outDir + u'/' + saved[1]);
        }
        if (fileThere)
            QCOMPARE(content(QString::fromLatin1(firstName)), old);
        QStringList shown;
        // The downloads window's labels are gathered and sorted, so their order does not matter.
        for (const QLabel* label : downloads->Window()->findChildren<QLabel*>())
            shown.append(label->text());
        shown.sort();
        QStringList done;
        for (const QString& name : saved)
            done.append(QStringLiteral("下载完成：") + name);
        done.sort();
        QCOMPARE(shown, done);
        QVERIFY(f->boxes.isEmpty());
    }

    void printingToAPdfFileHoldsThePageText_data()
    {
        // The print request comes either from the page's script or from the shortcut.
        QTest::addColumn<bool>("byKey");
        QTest::newRow("window.print()") << false;
        QTest::newRow("Ctrl+P") << true;
    }

    void printingToAPdfFileHoldsThePageText()
    {
        QFETCH(bool, byKey);
        f->server.page("/waybill", Page("Waybill", "<h1>Waybill QX4711 to Hamburg</h1>"));
        const QString pdf = f->path(QStringLiteral("waybill.pdf"));
        int dialogs = 0;
        // The first request is cancelled, the second goes ahead.
        bool cancel = true;
        BrowserDialogs::SetPrintHook([&](QPrinter& printer) {
            ++dialogs;
            // The hook turns the dialog into PDF output to a file, and its result says whether to
            // print.
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            return !cancel;
        });
        Tfm_ie* popup = popupAt("/waybill");
        QVERIFY(popup);
        // The signal's second argument says whether the PDF was written.
        QSignalSpy pdfDone(popup->ie->page(), &QWebEnginePage::pdfPrintingFinished);
        const auto ask = [&] {
            if (byKey) {
                // The shortcut only reaches the page if its window is active and the view has
                // focus.
                popup->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(popup));
                popup->ie->setFocus();
                // Keys go to the view's focus proxy, the widget that receives key events for the
                // page.
                QTest::keyClick(popup->ie->focusProxy(), Qt::Key_P, Qt::ControlModifier);
            } else {
                popup->ie->page()->runJavaScript(QStringLiteral("window.print()"));
            }
        };

        // Cancelled: nothing is printed (the one finished print below is the second request's).
        ask();
        // The dialog was asked once and cancelled.
        PATIENT_COMPARE(dialogs, 1);
        // A cancelled dialog writes no file.
        QVERIFY(!QFile::exists(pdf));

        cancel = false;
        ask();
        PATIENT_COMPARE(dialogs, 2);
        // The printing finished signal comes only for the request that went ahead.
        QVERIFY(pdfDone.wait(GuiFixture::kPatienceMs));
        // One finished print, so the cancelled request emitted none.
        QCOMPARE(pdfDone.size(), 1);
        QCOMPARE(pdfDone[0][1].toBool(), true);
        QProcess text;  // poppler's pdftotext
        // "-" makes pdftotext write the text to standard output.
        text.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(GuiFixture::kPatienceMs));
        const QString printed = QString::fromUtf8(text.readAllStandardOutput());
        // The PDF holds the page's text, not only an image of it.
        QVERIFY2(printed.contains(QStringLiteral("Waybill QX4711 to Hamburg")), qPrintable(printed));
        // No further dialog was asked for the print that went ahead.
        QCOMPARE(dialogs, 2);
        QVERIFY(f->boxes.isEmpty());
    }

    void printThatFailsSaysSo_data()
    {
        // Both targets cannot be written: one folder is missing, the other path is a folder.
        QTest::addColumn<QString>("target");  // the PDF file chosen in the print dialog
        QTest::newRow("folder that does not exist") << QStringLiteral("gone/waybill.pdf");
        QTest::newRow("name taken by a folder") << QStringLiteral("taken.pdf");
    }

    void printThatFailsSaysSo()
    {
        QFETCH(QString, target);
        // Made for both rows; only the second row prints to it.
        QVERIFY(QDir(f->dir.path()).mkpath(QStringLiteral("taken.pdf")));
        f->server.page("/waybill", Page("Waybill", "<h1>Waybill QX4711 to Hamburg</h1>"));
        // The hook captures pdf by reference, so changing pdf below changes the next print's file.
        QString pdf = f->path(target);
        BrowserDialogs::SetPrintHook([&](QPrinter& printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            return true;
        });
        Tfm_ie* popup = popupAt("/waybill");
        QVERIFY(popup);
        QSignalSpy pdfDone(popup->ie->page(), &QWebEnginePage::pdfPrintingFinished);
        popup->ie->page()->runJavaScript(QStringLiteral("window.print()"));
        // A failed print shows one error box.
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, QStringLiteral("打印失败。"));
        QCOMPARE(f->boxes[0].caption, product::kErrorCaption);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        QCOMPARE(pdfDone.size(), 1);
        // The finished signal still comes, with false.
        QCOMPARE(pdfDone[0][1].toBool(), false);
        // For the taken row the path is still a folder, not a file.
        QVERIFY(!QFileInfo(pdf).isFile());

        // The failed print is over: the next one prints.
        pdf = f->path(QStringLiteral("waybill.pdf"));
        // The same window prints again after a failure.
        popup->ie->page()->runJavaScript(QStringLiteral("window.print()"));
        PATIENT_COMPARE(pdfDone.size(), 2);
        QCOMPARE(pdfDone[1][1].toBool(), true);
        QVERIFY(QFileInfo(pdf).size() > 0);
        // No further box for the print that worked.
        QCOMPARE(f->boxes.size(), 1);
    }

    void basicChallengeAsksOnceAndSendsTheTypedCredentials()
    {
        // The password holds a colon: Basic splits user and password at the first colon, so clerk
        // and s3cret:x must arrive whole.
        const QByteArray expected = "Basic " + QByteArray("clerk:s3cret:x").toBase64();
        f->server.route("/secret", BasicChallenge(expected));
        f->server.page("/other", Page("Other"));
        QList<CredentialsRequest> asked;
        QString otherTitle;
        Tfm_ie* other = newPopup();
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest& request, QString& user, QString& password) {
            asked.append(request);
            // While the prompt is open, another window still loads.
            other->ie->Navigate(url("/other"));
            // otherTitle stays empty if the other window did not load in time.
            otherTitle = QTest::qWaitFor([&] { return other->ie->title() == QStringLiteral("Other"); }, GuiFixture::kPatienceMs)
                             ? other->ie->title()
                             : QString();
            user = QStringLiteral("clerk");
            password = QStringLiteral("s3cret:x");
            return true;
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/secret"));
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Inside"));
        QCOMPARE(asked.size(), 1);
        // The origin is the server's scheme, host and port.
        QCOMPARE(asked[0].origin, f->server.base());
        QCOMPARE(asked[0].realm, QStringLiteral("Waybills"));
        // A server's challenge, not a proxy's.
        QCOMPARE(asked[0].proxy, false);
        QCOMPARE(otherTitle, QStringLiteral("Other"));
        const auto requests = f->server.requestsTo("/secret");
        int withCredentials = 0;
        // Counts the requests carrying exactly the typed credentials; one means they were sent
        // once, after the prompt.
        for (const auto& r : requests)
            withCredentials += r.headers.value("authorization") == expected;
        QCOMPARE(withCredentials, 1);
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
    }

    void wrongPasswordAsksAgain()
    {
        // Any other password gets 401 again.
        const QByteArray expected = "Basic " + QByteArray("clerk:right").toBase64();
        f->server.route("/secret", BasicChallenge(expected));
        int asked = 0;
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest&, QString& user, QString& password) {
            ++asked;
            user = QStringLiteral("clerk");
            // The first answer is wrong, so the server challenges again and the hook is asked a
            // second time.
            password = asked == 1 ? QStringLiteral("wrong") : QStringLiteral("right");
            return true;
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/secret"));
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Inside"));
        // Asked once for the wrong password and once more for the right one.
        QCOMPARE(asked, 2);
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
    }

    // What was typed for one realm is not sent to another realm of the same origin (in another
    // folder: the browser sends credentials ahead only below the folder that asked for them).
    void typedCredentialsStayInTheirRealm()
    {
        f->server.route("/waybills/", BasicChallenge());
        // Grants any authorization, so one sent ahead from the other realm would show as a
        // "Ledger" page.
        f->server.route("/ledger", [](const TestHttpServer::Request& request) {
            TestHttpServer::Response r;
            r.status = 401;
            r.body = Page("Ledger denied");
            r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"Ledger\"")));
            if (!request.headers.value("authorization").isEmpty()) {
                r.status = 200;
                r.body = Page("Ledger");
            }
            return r;
        });
        QList<CredentialsRequest> asked;
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest& request, QString& user, QString& password) {
            asked.append(request);
            user = QStringLiteral("clerk");
            password = QStringLiteral("s3cret");
            // The first realm is answered, the second realm's prompt is cancelled.
            return asked.size() == 1;  // the second realm's prompt is cancelled
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/waybills/list"));
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Inside"));
        popup->ie->Navigate(url("/ledger"));
        // A cancelled prompt leaves the 401 page showing.
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Ledger denied"));
        QCOMPARE(asked.size(), 2);
        // The second prompt names its own realm.
        QCOMPARE(asked[1].realm, QStringLiteral("Ledger"));
        for (const auto& r : f->server.requestsTo("/ledger"))
            QVERIFY(!r.headers.contains("authorization"));
    }

    // A form posted to a page behind Basic authentication: the post goes again, with its data,
    // once the user has signed in.
    void postBehindAChallengeIsSentAgainWithItsData()
    {
        f->server.route("/secret", BasicChallenge());
        // The form posts itself as soon as the page loads.
        f->server.page("/form", Page("Form", R"(<form id='form' method='post' action='/secret'>
<input name='waybill' value='QX4711'></form><script>document.getElementById('form').submit()</script>)"));
        int asked = 0;
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest&, QString& user, QString& password) {
            ++asked;
            user = QStringLiteral("clerk");
            password = QStringLiteral("s3cret");
            return true;
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/form"));
        // The post went through after signing in.
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Inside"));
        // The post needed one sign-in only.
        QCOMPARE(asked, 1);
        const auto posts = f->server.requestsTo("/secret");
        QVERIFY(!posts.isEmpty());
        // The last request to /secret is the post repeated with credentials, not a GET.
        QCOMPARE(posts.last().method, QByteArray("POST"));
        QVERIFY(posts.last().headers.contains("authorization"));
        // The form data went with it, URL-encoded.
        QCOMPARE(posts.last().body, QByteArray("waybill=QX4711"));
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));
    }

    // The page moves to another port of the same host, with the same realm, while the user
    // types: what was typed for the first origin is not sent there; the second origin asks anew.
    void typedCredentialsGoOnlyToTheOriginThatAsked()
    {
        // A second server on the same host has another port, so another origin.
        TestHttpServer second;
        f->server.route("/secret", BasicChallenge());
        second.route("/secret", BasicChallenge());
        Tfm_ie* popup = newPopup();
        QList<CredentialsRequest> asked;
        bool movedWhilePromptOpen = false;
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest& request, QString& user, QString& password) {
            asked.append(request);
            // The second origin's prompt is cancelled.
            if (asked.size() > 1)
                return false;
            // The window moves to the second origin while the first prompt is still open.
            popup->ie->Navigate(second.base() + QStringLiteral("/secret"));
            movedWhilePromptOpen
                = QTest::qWaitFor([&] { return !second.requestsTo("/secret").isEmpty(); }, GuiFixture::kPatienceMs);
            user = QStringLiteral("clerk");
            password = QStringLiteral("s3cret");
            return true;
        });
        popup->ie->Navigate(url("/secret"));
        // Two prompts: the typed credentials did not carry over to the new origin.
        PATIENT_COMPARE(asked.size(), 2);
        QVERIFY(movedWhilePromptOpen);
        QCOMPARE(asked[0].origin, f->server.base());
        QCOMPARE(asked[1].origin, second.base());
        // Both servers use the same realm, so only the origin tells them apart.
        QCOMPARE(asked[1].realm, asked[0].realm);
        QVERIFY(!second.requestsTo("/secret").isEmpty());
        for (const auto& r : second.requestsTo("/secret"))
            QVERIFY(!r.headers.contains("authorization"));
        // The second prompt was cancelled, so its 401 page is shown.
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Denied"));
    }

    void cancelledSignInShowsTheServersAnswer()
    {
        f->server.route("/secret", BasicChallenge());
        int asked = 0;
        // Cancels each prompt, leaving user and password unset.
        BrowserDialogs::SetCredentialsHook([&](const CredentialsRequest&, QString&, QString&) {
            ++asked;
            return false;
        });
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/secret"));
        // The server's 401 page is shown, not an empty window.
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Denied"));
        QCOMPARE(asked, 1);
        // No credentials went to the server after the cancel.
        for (const auto& r : f->server.requestsTo("/secret"))
            QVERIFY(!r.headers.contains("authorization"));
        // The failed load is reported as the pop-up reports any.
        PATIENT_COMPARE(f->boxes.size(), 1);
        // The box names the address of the load that failed.
        QCOMPARE(f->boxes[0].text, QStringLiteral("WEB Error on ") + url("/secret"));
    }

    void untrustedCertificateIsRefusedWithAMessage()
    {
        // The certificate and key are made in the fixture's folder.
        SelfSignedHost host(f->dir.path());
        QVERIFY(host.ok());
        Tfm_ie* popup = newPopup();
        bool stacked = false;
        // Records whether a box was asked for while another was still open.
        f->onBox = [&](const MessageBoxRequest&) { stacked = stacked || f->boxOpen(); };
        // The refusal is read while the load ends, as a person reads it.
        bool loadEnded = false;
        connect(popup->ie, &QWebEngineView::loadFinished, popup, [&] { loadEnded = true; });
        // The fixture holds the next box until the load has ended.
        f->holdNextBoxUntil = [&] { return loadEnded; };
        // The query carries a session-like value, so the log check below can show the address is
        // left out.
        popup->ie->Navigate(host.base() + QStringLiteral("/secure?session=QX4711"));
        // The refusal's message, then the pop-up's navigation error, which follows its own rule:
        // one after the other, never one box on top of the other.
        PATIENT_COMPARE(f->boxes.size(), 2);
        // The refusal and the navigation error came one after the other.
        QVERIFY(!stacked);
        const MessageBoxRequest& box = f->boxes[0];
        QCOMPARE(box.caption, product::kErrorCaption);
        QCOMPARE(box.flags, unsigned(MB_OK | MB_ICONERROR));
        // The refusal names the host and says the certificate is not trusted.
        QVERIFY2(box.text.contains(QStringLiteral("127.0.0.1")), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("证书不受信任")), qPrintable(box.text));
        // The refused connection carried no request.
        QCOMPARE(host.requests, 0);  // nothing was sent over the refused connection
        // The second box is the pop-up's navigation error for the same host.
        QVERIFY2(f->boxes[1].text.startsWith(QStringLiteral("WEB Error on https://127.0.0.1")), qPrintable(f->boxes[1].text));
        // The refusal is in the error log.
        const QStringList logs = QDir(f->path(QStringLiteral("log"))).entryList(QDir::Files);
        // One log file, holding the refusal.
        QCOMPARE(logs.size(), 1);
        QFile log(f->path(QStringLiteral("log/")) + logs[0]);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // It names the host and the reason, not the address, whose query may carry a session.
        const QString logged = QString::fromUtf8(log.readAll());
        QVERIFY2(logged.contains(QStringLiteral("Certificate refused: 127.0.0.1: ")), qPrintable(logged));
        // Neither the query's value nor the path shows up in the log.
        QVERIFY2(!logged.contains(QStringLiteral("QX4711")) && !logged.contains(QStringLiteral("/secure")), qPrintable(logged));
    }

    void scriptDialogsAreAnsweredThroughTheApplication_data()
    {
        QTest::addColumn<int>("confirmAnswer");  // the button pressed in the confirm box
        // Decides whether the prompt is taken with its text or cancelled.
        QTest::addColumn<bool>("promptTaken");   // else the prompt is cancelled
        QTest::addColumn<QByteArray>("report");  // what the page learnt
        QTest::addColumn<bool>("otherWindow");   // another window is sent to a page while the prompt is open
        // Confirm answered with Cancel gives false; the prompt taken gives its text.
        QTest::newRow("confirm no, prompt answered") << int(IDCANCEL) << true << QByteArray("confirm=false&prompt=QX4711") << true;
        // Confirm answered with OK gives true; a cancelled prompt gives null.
        QTest::newRow("confirm yes, prompt cancelled") << int(IDOK) << false << QByteArray("confirm=true&prompt=null") << false;
    }

    void scriptDialogsAreAnsweredThroughTheApplication()
    {
        QFETCH(int, confirmAnswer);
        QFETCH(bool, promptTaken);
        QFETCH(QByteArray, report);
        QFETCH(bool, otherWindow);
        // An empty page so the script's fetch gets an answer and the server records it.
        f->server.page("/report", "");
        // The page calls alert, confirm and prompt in turn, then reports what it got.
        f->server.page("/dialogs", Page("Dialogs", R"(<script>
function run() {
  alert('运单已保存');
  var sure = confirm('确定删除运单吗?');
  var number = prompt('请输入运单号', '0000');
  fetch('/report?confirm=' + sure + '&prompt=' + encodeURIComponent(number));
}
</script>)"));
        f->server.page("/other", Page("Other"));
        // Answers in the order the boxes come: the alert's OK, then the confirm's answer.
        f->answers = {IDOK, confirmAnswer};
        QStringList prompts;
        Tfm_ie* other = newPopup();
        bool otherLoaded = false;
        bool promptAnswered = false;
        // The prompt goes through this hook, not a message box; message and default text are
        // recorded.
        BrowserDialogs::SetPromptHook([&](const QString& message, QString& text) {
            prompts << message << text;
            if (otherWindow) {
                other->ie->Navigate(url("/other"));
                otherLoaded = QTest::qWaitFor([&] { return other->ie->title() == QStringLiteral("Other"); },
                                              GuiFixture::kPatienceMs);
            }
            // Set even when cancelled: a cancelled prompt still reaches the page as null.
            text = QStringLiteral("QX4711");
            promptAnswered = true;
            return promptTaken;
        });
        Tfm_ie* popup = popupAt("/dialogs");
        QVERIFY(popup);
        popup->ie->page()->runJavaScript(QStringLiteral("run()"));
        // Waits for the prompt hook to have run, including the other window's load when there is
        // one.
        PATIENT_VERIFY(promptAnswered);  // after the other window's wait, when there is one
        // The report's query shows exactly what the page got from confirm and prompt.
        QVERIFY(f->server.waitForRequest("/report?" + report, GuiFixture::kPatienceMs));
        // The alert and the confirm are message boxes; the prompt is not.
        QCOMPARE(f->boxes.size(), 2);
        QCOMPARE(f->boxes[0].text, QStringLiteral("运单已保存"));
        QCOMPARE(f->boxes[0].caption, QStringLiteral("来自网页的消息"));
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONWARNING));
        QCOMPARE(f->boxes[1].text, QStringLiteral("确定删除运单吗?"));
        QCOMPARE(f->boxes[1].flags, unsigned(MB_OKCANCEL | MB_ICONQUESTION));
        // The prompt's message and its default text reached the hook.
        QCOMPARE(prompts, (QStringList{QStringLiteral("请输入运单号"), QStringLiteral("0000")}));
        if (!otherWindow)
            return;
        // The other window's load while the prompt is open is an expected failure here, so the
        // test goes on.
        QEXPECT_FAIL("", "Qt WebEngine 6.4 takes a script dialog's answer inside its callback, so other windows wait", Continue);
        QVERIFY(otherLoaded);
    }

    // A page that opens its boxes in a loop: after four, the fifth box offers to block the rest;
    // blocked boxes are answered at once (no, nothing), and the next page may open boxes again.
    void pageThatLoopsOnBoxesIsOfferedToBlockThem_data()
    {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<QByteArray>("results");  // what the page got, in order
        // alert gives undefined each time, blocked or not.
        QTest::newRow("alert") << QByteArray("alert('again')") << QByteArray("undefined,undefined,undefined,undefined,undefined,undefined");
        // Four confirms are answered yes; after the offer the rest get false at once.
        QTest::newRow("confirm") << QByteArray("confirm('again')") << QByteArray("true,true,true,true,false,false");
        // Four prompts are taken with their default "x"; after the offer the rest get null.
        QTest::newRow("prompt") << QByteArray("prompt('again', 'x')") << QByteArray("x,x,x,x,null,null");
        // print gives undefined each time, blocked or not.
        QTest::newRow("print") << QByteArray("print()") << QByteArray("undefined,undefined,undefined,undefined,undefined,undefined");
    }

    void pageThatLoopsOnBoxesIsOfferedToBlockThem()
    {
        QFETCH(QByteArray, call);
        QFETCH(QByteArray, results);
        f->server.page("/done", "");
        // Six calls in a row; each result is turned to text and all are joined with commas for the
        // report.
        f->server.page("/loop", Page("Loop", "<script>function run() { var got = [];"
                                             " for (var i = 0; i < 6; ++i) got.push(String(" + call + "));"
                                             " fetch('/done?' + got.join(',')); }</script>"));
        int prompts = 0, prints = 0;
        // Counts each prompt and takes its default text.
        BrowserDialogs::SetPromptHook([&](const QString&, QString&) { ++prompts; return true; });
        // Counts each print dialog and cancels it.
        BrowserDialogs::SetPrintHook([&](QPrinter&) { ++prints; return false; });
        Tfm_ie* popup = popupAt("/loop");
        popup->ie->page()->runJavaScript(QStringLiteral("run()"));
        const QString offer = QStringLiteral("此网页接连弹出对话框。\n\n是否阻止此网页继续弹出对话框？");
        // A page's print request does not wait for the printing: wait for the offer itself.
        PATIENT_VERIFY(!f->boxes.isEmpty() && f->boxes.last().text == offer);
        // The report's query shows each of the six results in order.
        QVERIFY(f->server.waitForRequest("/done?" + results));
        // The offer is a yes-or-no question.
        QCOMPARE(f->boxes.last().flags, unsigned(MB_OKCANCEL | MB_ICONQUESTION));
        // Four of the page's dialogs, through boxes or hooks, plus the offer: for the prompt row
        // that is one box and four prompts.
        QCOMPARE(f->boxes.size() + prompts + prints, 5);  // four of the page's boxes, then the offer

        // A new page of the window opens its boxes again.
        f->boxes.clear();
        // The next page's alert must reach a box again.
        f->server.page("/next", Page("Next", "<script>alert('next page')</script>"));
        popup->ie->Navigate(url("/next"));
        PATIENT_COMPARE(f->boxes.size(), 1);
        // The next page's alert came through, so blocking ended with the page.
        QCOMPARE(f->boxes[0].text, QStringLiteral("next page"));
    }

    void fileInputTakesTheChosenFile()
    {
        // The file input covers the top-left 400 by 200 pixels, so a click at (100, 100) hits it;
        // a chosen file submits the form at once.
        f->server.page("/form", Page("Form", R"(<form id='form' method='post' enctype='multipart/form-data' action='/upload'>
<input type='file' name='waybills' id='file' style='position:absolute;left:0;top:0;width:400px;height:200px'
       onchange='document.getElementById("form").submit()'></form>)"));
        f->server.page("/upload", Page("Uploaded"));
        const QString file = f->path(QStringLiteral("waybills.csv"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("QX4711;Hamburg\n");
        // The file the dialog will return, with content the upload check looks for.
        out.close();
        int asked = 0;
        // The dialog returns the file for a single choice, and nothing for a multiple one.
        BrowserDialogs::SetChooseFilesHook([&](bool multiple, const QStringList&) {
            ++asked;
            return multiple ? QStringList() : QStringList{file};
        });
        Tfm_ie* popup = popupAt("/form");
        QVERIFY(popup);
        // Clicks only reach the page if its window is active and the view has focus.
        popup->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(popup));
        popup->ie->setFocus();
        // The page takes clicks once it has been drawn.
        for (int x = 100; x < 130 && asked == 0; ++x) {
            // Each click tries a new x, at most 30 tries, 300 ms apart, until the page has opened
            // the dialog.
            QTest::mouseClick(popup->ie->focusProxy(), Qt::LeftButton, {}, QPoint(x, 100));
            QTest::qWait(300);
        }
        // One click opened the dialog; the loop stopped once it had.
        QCOMPARE(asked, 1);
        PATIENT_COMPARE(popup->ie->title(), QStringLiteral("Uploaded"));
        const auto uploads = f->server.requestsTo("/upload");
        QCOMPARE(uploads.size(), 1);
        // The multipart upload carries the file's name and its content.
        QVERIFY(uploads[0].body.contains("filename=\"waybills.csv\""));
        QVERIFY(uploads[0].body.contains("QX4711;Hamburg"));
        // The submit did not open the dialog again.
        QCOMPARE(asked, 1);
    }

    // A page writes the user's clipboard only in answer to the user's click in its window: not
    // on load, not from a timer while another window is the active one.
    void pagesWriteTheClipboardOnlyOnTheUsersClick_data()
    {
        QTest::addColumn<QByteArray>("call");  // writes 'PAGE-TEXT' and reports whether it did
        QTest::addColumn<QByteArray>("when");
        QTest::addColumn<bool>("written");
        // execCommand's result is reported; the page's copy handler puts PAGE-TEXT into the copy.
        const QByteArray command = "report(document.execCommand('copy'));";
        // writeText's promise reports true when written and false when refused.
        const QByteArray writeText = "navigator.clipboard.writeText('PAGE-TEXT').then(function () { report(true); },"
                                     " function () { report(false); });";
        QTest::newRow("copy command on load") << command << QByteArray("load") << false;
        QTest::newRow("writeText on load") << writeText << QByteArray("load") << false;
        // A timer copies while another window is the active one.
        QTest::newRow("copy command from a timer in a window in the background") << command << QByteArray("background") << false;
        // A real click in the window is the one case that may write.
        QTest::newRow("copy command on a click") << command << QByteArray("click") << true;
    }

    void pagesWriteTheClipboardOnlyOnTheUsersClick()
    {
        QFETCH(QByteArray, call);
        QFETCH(QByteArray, when);
        QFETCH(bool, written);
        // The page copies on load, from a 300 ms timer, or on a click on the button.
        const QByteArray start = when == "load" ? "copy();" : when == "background" ? "setInterval(copy, 300);"
                                                                                 : "document.getElementById('button').onclick = copy;";
        f->server.page("/report", "");
        f->server.page("/other", Page("Other"));
        // The button covers the top-left 400 by 300 pixels; each copy attempt reports its try
        // number and whether it copied.
        f->server.page("/copy", Page("Copy", "<div id='button' style='position:absolute;left:0;top:0;width:400px;height:300px'>copy</div><script>"
                                             "var tries = 0;"
                                             "document.addEventListener('copy', function (e) {"
                                             " e.clipboardData.setData('text/plain', 'PAGE-TEXT'); e.preventDefault(); });"
                                             "function report(copied) { fetch('/report?try=' + tries + '&copied=' + copied); }"
                                             "function copy() { ++tries; " + call + " }" + start + "</script>"));
        QClipboard* clipboard = QGuiApplication::clipboard();
        const QString usersText = QStringLiteral("copied by the user");
        // The user's own text, which only an allowed write may replace.
        clipboard->setText(usersText);
        // Waits until the clipboard holds it.
        PATIENT_COMPARE(clipboard->text(), usersText);

        Tfm_ie* copier = popupAt("/copy");
        QVERIFY(copier);
        if (when == "click") {
            // A real click through the desktop needs the window to be active.
            QVERIFY(desktop::WaitUntilActive(desktop::Window(copier->winId()), GuiFixture::kPatienceMs));
            // The page takes clicks once it has been drawn.
            const QPoint button = copier->ie->mapToGlobal(QPoint(100, 100));
            // Clicks until the first report arrives, waiting 1 s after each click, since the page
            // takes clicks only once it has been drawn.
            QVERIFY(QTest::qWaitFor([&] { return desktop::ClickAt(button) && f->server.waitForRequest("/report?try=1&", 1000); },
                                    GuiFixture::kPatienceMs));
        }
        if (when == "background") {
            Tfm_ie* other = popupAt("/other");
            QVERIFY(other);
            // Another window becomes the active one while the timer keeps copying.
            QVERIFY(desktop::WaitUntilActive(desktop::Window(other->winId()), GuiFixture::kPatienceMs));
            const qsizetype before = f->server.requestsTo("/report").size();
            // Three more attempts from the timer, all made with the copier in the background.
            PATIENT_VERIFY(f->server.requestsTo("/report").size() >= before + 3);
        }
        // In every row the page has tried at least once.
        QVERIFY(f->server.waitForRequest("/report?try=1&", GuiFixture::kPatienceMs));
        if (written) {
            PATIENT_COMPARE(clipboard->text(), QStringLiteral("PAGE-TEXT"));
        } else {
            // Lets a pending clipboard change arrive before the user's text is checked.
            QCoreApplication::processEvents();
            QCOMPARE(clipboard->text(), usersText);
        }
        const QByteArray reported = written ? "&copied=true" : "&copied=false";
        // Every attempt reported the same outcome.
        for (const TestHttpServer::Request& request : f->server.requestsTo("/report"))
            QVERIFY2(request.target.endsWith(reported), request.target.constData());
        QVERIFY(f->boxes.isEmpty());
    }

    void permissionRequestsAreDeniedAtOnce()
    {
        f->server.page("/report", "");
        // The page asks for notifications and for the position at once, and reports each answer.
        f->server.page("/ask", Page("Ask", R"(<script>
Notification.requestPermission().then(function (p) { fetch('/report?notification=' + p); });
navigator.geolocation.getCurrentPosition(function () { fetch('/report?geo=granted'); },
                                         function (e) { fetch('/report?geo=' + e.code); });
</script>)"));
        QVERIFY(popupAt("/ask"));
        // Notifications are denied without a box.
        QVERIFY(f->server.waitForRequest("/report?notification=denied", GuiFixture::kPatienceMs));
        QVERIFY(f->server.waitForRequest("/report?geo=1", GuiFixture::kPatienceMs));  // PERMISSION_DENIED
        // No box was shown for either request.
        QVERIFY(f->boxes.isEmpty());
    }
};

// Creates the application and runs the test slots in their declared order.
QTEST_MAIN(BrowserServicesTest)
#include "browser_services_test.moc"
