/*
 * GUI tests of the sign-in window and the main window against a loopback HTTP server owned by
 * GuiFixture. Each test gets a new fixture from init, which serves a welcome page and a system
 * page, points the service host at that server and opens a settings database that accepts
 * kPassword; cleanup closes the settings and drops the fixture. Tests drive Tfm_login with clicks,
 * keys and text, or run the whole start through TFormMain. They then check the message boxes
 * recorded in f->boxes, the modal result, the requests the server logged and whether Application
 * has terminated. The globals fm_login, FormMain and DB are shared with the code under test, and
 * some tests replace or inspect them.
 */
#include "Main.h"
#include "accedb.h"
#include "client_fixture.h"
#include "desktop_input.h"
#include "f_login.h"
#include "process_test_support.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"
#include "product/product.h"
#include "vcl/browser.h"
#include "vcl/controls.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWebEnginePage>


#include <cstdlib>
#include <memory>

namespace {
// Key passed to TestSettingsDb when this test reads or rewrites Setting.db directly.
const QByteArray kKey = ZORVIK_DATABASE_PASSWORD;
// The stored password hash is made from this value in init, so typing it signs in.
const QByteArray kPassword = ClientFixture::kPassword;

} // namespace

class SignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    // Set by init; missingServerUrlColumnIsAddedOnce reads and rewrites the file behind the open
    // DB.
    QString dbPath;

    // withServerUrl false builds the database without a server address, which
    // missingServerUrlColumnIsAddedOnce expects the login to fill with DefaultServerUrl(). A
    // failing QVERIFY2 here leaves only this helper, not the calling test.
    void makeDb(bool withServerUrl, const QString& cpass)
    {
        QString error;
        QVERIFY2(ClientFixture::OpenSettings(*f, cpass, withServerUrl, &error), qPrintable(error));
    }

    // Shown without modality and without a parent, so the test keeps control and can poke the form
    // right away.
    Tfm_login* showLogin()
    {
        auto* login = new Tfm_login(nullptr);
        login->show();
        return login;
    }

private slots:
    // Pages and the service host are set before any window exists, so the first request a login
    // makes already finds them.
    void init()
    {
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        f->server.page("/brevmontvip/system/", "<html><head><title>System</title></head><body>system</body></html>");
        SetServiceHost(f->server.hostPort());
        dbPath = f->path(QStringLiteral("Setting.db"));
        makeDb(true, TestSettingsDb::Hash(kPassword));
    }

    void cleanup()
    {
        ClientFixture::CloseSettings();
        f.reset();
    }

    void rightPasswordOpensTheSystemPage()
    {
        TFormMain* main = ClientFixture::SignIn(*f, QStringLiteral("  secret1 "));
        QVERIFY(main);
        QVERIFY(!f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty());
        // A successful sign-in leaves no login form behind.
        QCOMPARE(fm_login, nullptr);
        QCOMPARE(main->FServerUrl, f->server.base());
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        QVERIFY(f->boxes.isEmpty());
        // Events still queued are run first, so a termination posted by the sign-in would show
        // here.
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
    }

    void mainBrowserStartsWhileThePasswordIsTyped()
    {
        auto* main = new TFormMain();
        Application->SetMainForm(main);
        FormMain = main;
        // Stays -1 until the callback runs; 0 means no renderer appeared for the main browser
        // during the whole patience period.
        qint64 rendererWhileLoginShows = -1;
        bool loginAboveMain = false;
        QString captionAfterStart, statusAfterStart;
        GuiFixture::when([this] {
            return fm_login && fm_login->Button1->isEnabled()
                   && fm_login->IE1->page()->renderProcessPid() != 0
                   && !f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty();
        }, [&] {
            // A renderer started at the first showing would come as the login's did: no sign of one.
            rendererWhileLoginShows
                = QTest::qWaitFor([&] { return main->IE1->page()->renderProcessPid() != 0; }, GuiFixture::kPatienceMs)
                      ? main->IE1->page()->renderProcessPid()
                      : 0;
            // The first keystroke is what the test expects to start the main browser's renderer.
            GuiFixture::click(fm_login->Edit1);
            QTest::keyClick(fm_login->windowHandle(), kPassword.at(0));
            PATIENT_VERIFY(main->IE1->page()->renderProcessPid() != 0);
            // The main window is remade when its browser first draws; the login stays above it.
            loginAboveMain = !QTest::qWaitFor([&] { return !desktop::Above(fm_login->winId(), main->winId()); },
                                              GuiFixture::kPatienceMs);
            captionAfterStart = main->Caption();
            statusAfterStart = main->StatusBar1->PanelText(0);
            for (const char c : kPassword.mid(1))
                QTest::keyClick(fm_login->windowHandle(), c);
            GuiFixture::key(fm_login->Edit1, Qt::Key_Return);
        });
        main->showMaximized();  // returns when the modal login window has ended
        QCOMPARE(fm_login, nullptr);
        // The main browser must not start before the user types.
        QCOMPARE(rendererWhileLoginShows, 0);
        QVERIFY(loginAboveMain);
        // The empty document raises no title or progress events.
        QCOMPARE(captionAfterStart, product::kApplicationTitle);
        QCOMPARE(statusAfterStart, QString());
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        PATIENT_COMPARE(main->StatusBar1->PanelText(0), QStringLiteral("Done"));
    }

    void wrongPasswordKeepsTheWindow()
    {
        Tfm_login* login = showLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        QCOMPARE(login->focusWidget(), login->Edit1);
        // Differs from the right password only in case, so the comparison is expected to be exact.
        login->Edit1->setText(QStringLiteral("Secret1"));
        GuiFixture::click(login->Button1);
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, QStringLiteral("输入密码错误！！"));
        QCOMPARE(f->boxes[0].caption, product::kErrorCaption);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        // mrNone keeps the form open, and the typed text is left for correction.
        QCOMPARE(login->ModalResult(), int(mrNone));
        QCOMPARE(login->Edit1->text(), QStringLiteral("Secret1"));
        QVERIFY(login->isVisible());
        QCOMPARE(login->FServerUrl, f->server.base());
    }

    void blankPasswordDoesNothing()
    {
        Tfm_login* login = showLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        // Reading the database would show an error: a database that vanished proves it is not read.
        delete DB;
        DB = new TDB(nullptr, f->path(QStringLiteral("missing.db")));
        // Text made only of blanks counts as empty, so nothing is checked and no box appears.
        login->Edit1->setText(QStringLiteral(" \t "));
        GuiFixture::click(login->Button1);
        QVERIFY(f->boxes.isEmpty());
        QCOMPARE(login->ModalResult(), int(mrNone));
    }

    void enterWhileLoginDisabledDoesNothing()
    {
        // The database is swapped before the form exists, so its start-up read fails and Button1
        // stays disabled.
        delete DB;
        DB = new TDB(nullptr, f->path(QStringLiteral("missing.db")));
        Tfm_login* login = showLogin();
        QCOMPARE(f->boxes.size(), 1);  // the database error of the start-up
        QVERIFY(!login->Button1->isEnabled());
        GuiFixture::click(login->Edit1);
        login->Edit1->setText(QString::fromLatin1(kPassword));
        GuiFixture::key(login->Edit1, Qt::Key_Return);
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(login->ModalResult(), int(mrNone));
        // Neither the welcome page nor a sign-in reached the server.
        QVERIFY(f->server.requestsTo("/brevmontvip/plugin/").isEmpty());
    }

    void missingServerUrlColumnIsAddedOnce()
    {
        makeDb(false, TestSettingsDb::Hash(kPassword));
        Tfm_login* login = showLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        // The first login writes the default address into the file as well as into the form.
        QCOMPARE(TestSettingsDb::Value(dbPath, kKey, QStringLiteral("select ServerUrl from BMConfig")), DefaultServerUrl());
        QCOMPARE(login->FServerUrl, DefaultServerUrl());
        QVERIFY(f->boxes.isEmpty());
        delete login;

        // DB is set to null so no stale pointer is left while the file is rewritten outside it.
        delete DB;  // an administrator changes the address in between
        DB = nullptr;
        QVERIFY(TestSettingsDb::Create(dbPath, kKey, {QStringLiteral("UPDATE BMConfig SET ServerUrl='http://other.example'")}));
        DB = new TDB(nullptr, dbPath);
        login = showLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        // The second login takes the stored address and does not overwrite it with the default.
        QCOMPARE(login->FServerUrl, QStringLiteral("http://other.example"));
        QCOMPARE(TestSettingsDb::Value(dbPath, kKey, QStringLiteral("select ServerUrl from BMConfig")),
                 QStringLiteral("http://other.example"));
        QVERIFY(f->boxes.isEmpty());
    }

    void startUpFailureShowsTheOfflinePage()
    {
        // A host text containing a blank cannot be used, so the start fails: the form disables its
        // controls and shows the local connecting page without a box.
        SetServiceHost(QStringLiteral("bad host"));
        Tfm_login* login = showLogin();
        QVERIFY(!login->Panel1->isEnabled());
        QVERIFY(!login->Button1->isEnabled());
        QCOMPARE(login->IE1->url(), QUrl::fromLocalFile(ExeDir() + QStringLiteral("connecting.html")));
        QVERIFY(f->boxes.isEmpty());
    }

    void unreachableServiceHostLeavesTheWindowUsable()
    {
        QString deadHost;
        {
            // The port is released when this server goes out of scope, so connecting to it is
            // refused.
            TestHttpServer closed;  // its port has no listener once it is gone
            deadHost = closed.hostPort();
        }
        SetServiceHost(deadHost);
        Tfm_login* login = showLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        QVERIFY(login->Panel1->isEnabled());
        login->Edit1->setText(QString::fromLatin1(kPassword));
        GuiFixture::click(login->Button1);
        // The password is checked against the local database, so sign-in succeeds without the
        // service host.
        QCOMPARE(login->ModalResult(), int(mrOk));
    }

    void closeCommandFromAPageEndsTheProgram()
    {
        // After 50 ms the welcome page navigates to an address carrying do=CLOSE, which the
        // program treats as a close command.
        f->server.page("/brevmontvip/plugin/vipwelc.asp",
                       "<html><body><script>setTimeout(function(){location.href='/brevmontvip/plugin/bye.asp?do=CLOSE';},50)</script></body></html>");
        auto* main = new TFormMain();
        Application->SetMainForm(main);
        main->showMaximized();  // returns when the login window has ended
        PATIENT_VERIFY(Application->Terminated());
        // The command's navigation never reaches the server, and the main page is never asked for.
        QVERIFY(f->server.requestsTo("/brevmontvip/plugin/bye.asp").isEmpty());
        QVERIFY(f->server.requestsTo("/brevmontvip/system/").isEmpty());
        QVERIFY(f->boxes.isEmpty());
    }

    void closeQuestionCancelKeepsTheWindow()
    {
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        // The next message box is answered with Cancel.
        f->answers = {IDCANCEL};
        QVERIFY(GuiFixture::requestClose(main));  // the user presses the close box
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, QStringLiteral("确定要关闭窗口吗?"));
        QCOMPARE(f->boxes[0].caption, product::kApplicationTitle);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2));
        // The exit page is requested even though the close is then cancelled.
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/system_exit.asp", GuiFixture::kPatienceMs));
        QVERIFY(main->isVisible());
        QCOMPARE(FormMain, main);
        QCoreApplication::processEvents();
        QVERIFY(!Application->Terminated());
    }

    void closeQuestionOkEndsTheProgram()
    {
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        // No answer is queued, so the fixture's default answer is expected to confirm the close.
        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_COMPARE(f->boxes.size(), 1);
        PATIENT_COMPARE(FormMain, nullptr);
        PATIENT_VERIFY(Application->Terminated());
    }

    void unfinishedUpdateHandsOverBeforeAnySignIn_data()
    {
        QTest::addColumn<bool>("startable");  // else the updater is there but may not be run
        QTest::newRow("updater starts") << true;
        QTest::newRow("updater present but not startable") << false;
    }

    void unfinishedUpdateHandsOverBeforeAnySignIn()
    {
        QFETCH(bool, startable);
        // The log directory must exist for the failure record that the non-startable case reads
        // back.
        QVERIFY(QDir(f->dir.path()).mkpath(QStringLiteral("log")));
        QFile pending(f->path(product::kNewClientFile));
        QVERIFY(pending.open(QIODevice::WriteOnly));
        pending.close();
        QFile updater(f->path(product::kUpdaterFile));
        QVERIFY(updater.open(QIODevice::WriteOnly));
        // When it runs, the updater script creates updater-started in the working directory, which
        // proves the hand-over.
        updater.write("#!/bin/sh\ntouch updater-started\n");
        updater.close();
        updater.setPermissions(startable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                         : QFile::ReadOwner | QFile::WriteOwner);

        auto* main = new TFormMain();
        // Startable: only the warning. Not startable: the warning followed by the system's reason
        // for the failure.
        QCOMPARE(f->boxes.size(), startable ? 1 : 2);
        QCOMPARE(f->boxes[0].text, QStringLiteral("你的程序没有升级完成，如果程序没有反应，请运行安装目录中Zorvikpatch.exe程序！"));
        QCOMPARE(f->boxes[0].caption, product::kErrorCaption);
        if (!startable) {
            // The system's reason, then the client goes on: the next start tries again.
            QCOMPARE(f->boxes[1].text, product::kUpdaterFile + QStringLiteral(": Permission denied"));
            QCoreApplication::processEvents();
            QVERIFY(!Application->Terminated());
            const QStringList logs = QDir(f->path(QStringLiteral("log"))).entryList(QDir::Files);
            QCOMPARE(logs.size(), 1);
            const QByteArray log = ReadFile(f->path(QStringLiteral("log/")) + logs[0]);
            QVERIFY2(log.contains("Update failed: the unfinished update cannot be completed: Zorvikpatch.exe: Permission denied"),
                     log.constData());
            // The pending client stays, so the next start tries the hand-over again.
            QVERIFY(QFile::exists(f->path(product::kNewClientFile)));
            delete main;
            return;
        }
        Application->SetMainForm(main);
        main->showMaximized();
        // A successful hand-over ends the program before any sign-in, so the system page is never
        // requested.
        PATIENT_VERIFY(Application->Terminated());
        PATIENT_VERIFY(QFile::exists(f->path(QStringLiteral("updater-started"))));
        QVERIFY(f->server.requestsTo("/brevmontvip/system/").isEmpty());
    }
};

QTEST_MAIN(SignInTest)
#include "signin_test.moc"
