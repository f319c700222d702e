// Focus and stacking as a person meets them on a desktop with a window manager: keys typed at a
// person's pace into whatever window is active, real clicks, the window manager's close request,
// and the window manager asked which window is active. Runs under openbox and under mutter.
#include "Main.h"
#include "client_fixture.h"
#include "desktop_input.h"
#include "f_ie.h"
#include "f_login.h"
#include "f_waitingmsg.h"
#include "minisign_tool.h"
#include "services.h"
#include "test_settings_db.h"
#include "vcl/browser.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {
const QString kPassword = QString::fromLatin1(ClientFixture::kPassword);
constexpr int kPatience = GuiFixture::kPatienceMs;

desktop::Window Id(const QWidget* widget)
{
    return desktop::Window(widget->window()->winId());
}

// The window manager made the window active, and the program has seen it become so: from then
// on what a person types goes there.
bool WaitUntilActive(QWidget* widget)
{
    return desktop::WaitUntilActive(Id(widget), kPatience) && QTest::qWaitForWindowActive(widget->window(), kPatience);
}

QByteArray Page(const char* title, const QByteArray& body = {})
{
    return "<html><head><title>" + QByteArray(title) + "</title></head><body>" + body + "</body></html>";
}

// A link that covers the top left of the page, so a click there follows it.
const QByteArray kBlankTargetLink =
    "<a target='_blank' href='/popup.html' style='position:absolute;left:0;top:0;width:400px;height:300px;display:block'>open</a>";

// The modal window that is open now, other than the login window: a message box or a dialog.
QWidget* OpenModal(const QWidget* besides = nullptr)
{
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != besides && modal->isVisible() ? modal : nullptr;
}

QList<Tfm_ie*> Popups()
{
    QList<Tfm_ie*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* popup = qobject_cast<Tfm_ie*>(widget); popup && popup->isVisible())
            found.append(popup);
    return found;
}
} // namespace

class DesktopFocusTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    QTemporaryDir keyDir;

    // Shows the main window, which opens its modal login; ready runs once the welcome page was
    // asked for and the sign-in button is enabled. Returns when the login has ended.
    TFormMain* startClient(const std::function<void()>& ready)
    {
        auto* main = new TFormMain();
        Application->SetMainForm(main);
        FormMain = main;
        GuiFixture::when([this] {
            return fm_login && fm_login->Button1->isEnabled()
                   && !f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty();
        }, ready);
        main->showMaximized();  // returns when the modal login window has ended
        return main;
    }

    // A failing step inside a modal run: the run ends, so the test reaches its checks.
    static void endsWithin(QPointer<QWidget> window)
    {
        GuiFixture::when([window] { return !window || !window->isVisible(); }, [] {});
    }

    // What a person finds when a modal window opens over owner, before answering it with key.
    struct ModalSeen {
        bool active = false;
        bool above = false;
    };
    static void answerModalOver(QWidget* owner, const QString& key, ModalSeen& seen)
    {
        GuiFixture::when([owner] { return OpenModal(owner) != nullptr; }, [owner, key, &seen] {
            QWidget* modal = OpenModal(owner);
            seen.active = WaitUntilActive(modal);
            seen.above = desktop::Above(Id(modal), Id(owner));
            QVERIFY(desktop::Keys({key}));
            endsWithin(modal);
        });
    }

    // Real boxes, as the program shows them, instead of the fixture's answering hook.
    static void useRealMessageBoxes() { TApplication::SetMessageBoxHook({}); }

private slots:
    void initTestCase()
    {
        if (desktop::ExpectedWindowManager().isEmpty())
            QSKIP("needs a window manager: run under tools/desktop-session.sh (tools/test.sh does)");
        QVERIFY2(desktop::WindowManagerRunning(), "the window manager named for the test is not running");
        QVERIFY(keyDir.isValid());
    }

    void init()
    {
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", Page("Welcome"));
        f->server.page("/brevmontvip/system/", Page("System"));
        f->server.page("/popup.html", Page("Popup"));
        SetServiceHost(f->server.hostPort());
        QString error;
        QVERIFY2(ClientFixture::OpenSettings(*f, TestSettingsDb::Hash(ClientFixture::kPassword), true, &error),
                 qPrintable(error));
    }

    void cleanup()
    {
        delete fm_waitingmsg;
        fm_waitingmsg = nullptr;
        ClientFixture::CloseSettings();
        f.reset();
    }

    void passwordTypedAtAPersonsPaceSignsIn()
    {
        bool activeAtStart = false, caretAtStart = false;
        QString lostAt;  // the text typed when another window took the keyboard
        QString typed;
        QPointer<TFormMain> main;
        main = startClient([&] {
            QPointer<QWidget> login = fm_login;
            activeAtStart = WaitUntilActive(login);
            caretAtStart = QApplication::focusWidget() == fm_login->Edit1;
            // The main window's browser starts at the first key: whatever it does, the login keeps
            // the keyboard.
            for (int i = 0; i < kPassword.size() && lostAt.isNull(); ++i) {
                QVERIFY(desktop::Type(kPassword.mid(i, 1)));
                if (!login || desktop::ActiveWindow() != Id(login) || QApplication::focusWidget() != fm_login->Edit1)
                    lostAt = kPassword.left(i + 1);
            }
            // xdotool has sent the last key when it ends; the window reads it from the display after.
            (void)QTest::qWaitFor([&] { return !login || fm_login->Edit1->text() == kPassword; }, kPatience);  // compared below
            typed = login ? fm_login->Edit1->text() : QString();
            endsWithin(login);
            QVERIFY(desktop::Keys({QStringLiteral("Return")}));
        });
        QVERIFY(activeAtStart);
        QVERIFY(caretAtStart);
        QVERIFY2(lostAt.isNull(), qPrintable(QStringLiteral("the login lost the keyboard after typing %1 characters").arg(lostAt.size())));
        QCOMPARE(typed, kPassword);
        QCOMPARE(fm_login, nullptr);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", kPatience));
        QVERIFY2(WaitUntilActive(main), "the main window is not active after the sign-in");
    }

    void enterOnTheFocusedSignInButtonSignsIn()
    {
        // Tab goes from the password box to 登 陆, never to the check button; Enter presses it.
        QStringList focused;  // the class of each widget Tab gave the keyboard
        bool checkButtonFocused = false, signInButtonFocused = false;
        QPointer<TFormMain> main;
        main = startClient([&] {
            QPointer<QWidget> login = fm_login;
            (void)WaitUntilActive(login);
            (void)desktop::Type(kPassword);
            (void)QTest::qWaitFor([&] { return !login || fm_login->Edit1->text() == kPassword; }, kPatience);
            for (int i = 0; i < 4 && login && !signInButtonFocused; ++i) {
                QWidget* before = QApplication::focusWidget();
                (void)desktop::Keys({QStringLiteral("Tab")});
                (void)QTest::qWaitFor([&] { return !login || QApplication::focusWidget() != before; }, kPatience);
                if (!login || !QApplication::focusWidget())
                    break;
                focused << QString::fromLatin1(QApplication::focusWidget()->metaObject()->className());
                checkButtonFocused = checkButtonFocused || QApplication::focusWidget() == fm_login->SpeedButton1;
                signInButtonFocused = QApplication::focusWidget() == fm_login->Button1;
            }
            endsWithin(login);
            if (signInButtonFocused)
                (void)desktop::Keys({QStringLiteral("Return")});
            else if (login)
                login->close();
        });
        QVERIFY2(!checkButtonFocused, qPrintable(QStringLiteral("Tab gave the check button the keyboard: ") + focused.join(u' ')));
        QVERIFY2(signInButtonFocused, qPrintable(focused.join(u' ')));
        QCOMPARE(fm_login, nullptr);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", kPatience));
    }

    void windowsThatPagesOpenComeToTheFront_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<bool>("click");
        QTest::newRow("link with a new target") << kBlankTargetLink << true;
        QTest::newRow("window.open from a script") << QByteArray("<script>window.open('/popup.html')</script>") << false;
    }

    void windowsThatPagesOpenComeToTheFront()
    {
        QFETCH(QByteArray, page);
        QFETCH(bool, click);
        f->server.page("/opener", Page("Opener", page));
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QVERIFY(WaitUntilActive(main));
        main->IE1->Navigate(f->server.base() + QStringLiteral("/opener"));
        QVERIFY(f->server.waitForRequest("/opener", kPatience));
        if (click) {
            // The page takes clicks once it has been drawn.
            const QPoint link = main->IE1->mapToGlobal(QPoint(100, 100));
            QVERIFY(QTest::qWaitFor([&] {
                return desktop::ClickAt(link) && QTest::qWaitFor([] { return !Popups().isEmpty(); }, 1000);
            }, kPatience));
        }
        PATIENT_COMPARE(Popups().size(), 1);
        QPointer<Tfm_ie> popup = Popups().first();
        QVERIFY2(WaitUntilActive(popup), "the new window is not active");
        QVERIFY(desktop::Above(Id(popup), Id(main)));
        PATIENT_VERIFY(f->server.waitForRequest("/popup.html", kPatience));

        QVERIFY(GuiFixture::requestClose(popup));
        PATIENT_VERIFY(!popup || !popup->isVisible());
        QVERIFY2(WaitUntilActive(main), "closing the new window did not give the focus back");
    }

    void wrongPasswordBoxIsAnsweredWithEnter()
    {
        useRealMessageBoxes();
        bool boxActive = false, boxAbove = false, loginActiveAfter = false, caretAfter = false;
        QString textAfter;
        startClient([&] {
            QPointer<QWidget> login = fm_login;
            QVERIFY(WaitUntilActive(login));
            QVERIFY(desktop::Type(QStringLiteral("wrong")));
            GuiFixture::when([login] { return OpenModal(login) != nullptr; }, [&, login] {
                QWidget* box = OpenModal(login);
                QVERIFY(qobject_cast<QMessageBox*>(box));
                boxActive = WaitUntilActive(box);
                boxAbove = desktop::Above(Id(box), Id(login));
                QVERIFY(desktop::Keys({QStringLiteral("Return")}));
                GuiFixture::when([login] { return OpenModal(login) == nullptr; }, [&, login] {
                    loginActiveAfter = WaitUntilActive(login);
                    caretAfter = QApplication::focusWidget() == fm_login->Edit1;
                    textAfter = fm_login->Edit1->text();
                    fm_login->SetModalResult(mrCancel);
                });
            });
            QVERIFY(desktop::Keys({QStringLiteral("Return")}));
        });
        QVERIFY2(boxActive, "the message box is not active");
        QVERIFY2(boxAbove, "the message box is not above the login window");
        QVERIFY2(loginActiveAfter, "the login window is not active after the box");
        QVERIFY(caretAfter);
        QCOMPARE(textAfter, QStringLiteral("wrong"));
    }

    void closeQuestionIsAnsweredWithEnterByItsDefaultButton()
    {
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QVERIFY(WaitUntilActive(main));
        useRealMessageBoxes();
        // Enter takes the default button, Cancel: the window stays.
        ModalSeen box;
        answerModalOver(main, QStringLiteral("Return"), box);
        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_VERIFY(box.active || QTest::currentTestFailed());
        PATIENT_VERIFY(OpenModal() == nullptr);
        QVERIFY2(box.above, "the close question is not above the main window");
        QCOMPARE(FormMain, main);
        QVERIFY(main->isVisible());
        QVERIFY(!Application->Terminated());
        QVERIFY(WaitUntilActive(main));
    }

    void waitingDialogIsAboveTheLoginAndGivesTheCaretBack()
    {
        QString error;
        const MinisignKey key = MakeMinisignKey(keyDir.path(), QStringLiteral("focus"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        SetUpdatePublicKey(key.publicLine);
        // The update's first file arrives slowly: the waiting dialog stays until it is cancelled.
        f->server.route("/brevmontvip/appupdate/", [](const TestHttpServer::Request&) {
            TestHttpServer::Response slow;
            slow.body = QByteArray(4096, 'x');
            slow.bytesPerSecond = 64;
            return slow;
        });
        bool dialogAbove = false, dialogActive = false, loginActiveAfter = false, caretAfter = false;
        startClient([&] {
            QPointer<QWidget> login = fm_login;
            QVERIFY(WaitUntilActive(login));
            fm_login->IE1->Navigate(f->server.base() + QStringLiteral("/brevmontvip/system/chkvipclient.asp?appversion=9"));
            GuiFixture::when([] { return fm_waitingmsg && fm_waitingmsg->isVisible(); }, [&, login] {
                QPointer<QWidget> dialog = fm_waitingmsg;
                dialogActive = WaitUntilActive(dialog);
                dialogAbove = desktop::Above(Id(dialog), Id(login));
                QVERIFY(desktop::Keys({QStringLiteral("Escape")}));  // cancels the download
                GuiFixture::when([dialog] { return !dialog; }, [&, login] {
                    loginActiveAfter = WaitUntilActive(login);
                    caretAfter = QApplication::focusWidget() == fm_login->Edit1;
                    fm_login->SetModalResult(mrCancel);
                });
            });
        });
        QVERIFY2(dialogAbove, "the waiting dialog is not above the login window");
        QVERIFY2(dialogActive, "the waiting dialog is not active");
        QVERIFY2(loginActiveAfter, "the login window is not active after the waiting dialog");
        QVERIFY(caretAfter);
        QVERIFY(f->boxes.isEmpty());  // a cancelled download says nothing
    }

    void browserDialogsAreAboveTheirWindow_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("sign-in prompt") << QByteArray("/protected");
        QTest::newRow("print dialog") << QByteArray("/print");
        QTest::newRow("save dialog") << QByteArray("/download.bin");
    }

    void browserDialogsAreAboveTheirWindow()
    {
        QFETCH(QByteArray, path);
        f->server.route("/protected", [](const TestHttpServer::Request&) {
            TestHttpServer::Response denied;
            denied.status = 401;
            denied.headers = {{"WWW-Authenticate", "Basic realm=\"office\""}};
            denied.body = Page("Denied");
            return denied;
        });
        f->server.page("/print", Page("Print", "<script>window.print()</script>"));
        f->server.route("/download.bin", [](const TestHttpServer::Request&) {
            TestHttpServer::Response file;
            file.contentType = "application/octet-stream";
            file.headers = {{"Content-Disposition", "attachment; filename=\"report.bin\""}};
            file.body = "report";
            return file;
        });
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QVERIFY(WaitUntilActive(main));
        main->IE1->Navigate(f->server.base() + QString::fromLatin1(path));
        ModalSeen dialog;
        answerModalOver(main, QStringLiteral("Escape"), dialog);
        PATIENT_VERIFY(dialog.active || QTest::currentTestFailed());
        PATIENT_VERIFY(OpenModal() == nullptr);
        QVERIFY2(dialog.above, "the dialog is not above the browser window that asked for it");
        QVERIFY2(dialog.active, "the dialog is not active");
        QVERIFY(WaitUntilActive(main));
    }
};

QTEST_MAIN(DesktopFocusTest)
#include "desktop_focus_test.moc"
