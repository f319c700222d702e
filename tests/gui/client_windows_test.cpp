// The client's windows where a person meets them: the close question with a server address that
// is no address, under a page that loops on its boxes or with a second close request while it is
// open, the caption of an untitled page at a bare host, the website link offline, a message box
// as wide as its caption, and the desktop's language in the toolkit's buttons and in what pages are
// asked for (rows for one desktop language each; CTest runs the program once per language).
#include "Main.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "services.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/browser.h"
#include "vcl/browser_dialogs.h"
#include "f_ie.h"

#include <QAccessible>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace {
// Calls seen for every event of one type the application delivers, whatever its receiver.
class EventWatch : public QObject {
public:
    EventWatch(QEvent::Type type, std::function<void()> seen) : FType(type), FSeen(std::move(seen))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == FType)
            FSeen();
        return false;
    }

private:
    QEvent::Type FType;
    std::function<void()> FSeen;
};
const QString kCloseQuestion = QStringLiteral("确定要关闭窗口吗?");

// The name a screen reader reads for a control.
QString AccessibleName(QObject* control)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// Rows are for one desktop language each: Qt reads it once, when the program starts.
bool DesktopLanguageIs(const QString& lang)
{
    return qEnvironmentVariable("LANG") == lang && qEnvironmentVariableIsEmpty("LC_ALL")
           && qEnvironmentVariableIsEmpty("LC_MESSAGES") && qEnvironmentVariableIsEmpty("LANGUAGE");
}

} // namespace

class ClientWindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    QList<QUrl> FOpened;  // addresses handed to the desktop's browser

    void openSettings(const QString& serverUrl)
    {
        QString error;
        QVERIFY2(ClientFixture::OpenSettingsFor(*f, serverUrl, &error), qPrintable(error));
    }

public slots:
    void openInDesktopBrowser(const QUrl& url) { FOpened << url; }

private slots:
    void init()
    {
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", "<html><head><title>Welcome</title></head><body>welcome</body></html>");
        SetServiceHost(f->server.hostPort());
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openInDesktopBrowser");
        FOpened.clear();
    }

    void cleanup()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        ClientFixture::CloseSettings();
        f.reset();
    }

    // A server address that is no web address: the main window shows the browser's error page,
    // never a local file, and the close question is still asked.
    void closeQuestionIsAskedWithAnInvalidServerUrl_data()
    {
        QTest::addColumn<QString>("serverUrl");
        QTest::newRow("blank in the host") << QStringLiteral("http://bad host");
        QTest::newRow("empty") << QString();
        QTest::newRow("a local folder") << QStringLiteral("LOCAL");
    }

    void closeQuestionIsAskedWithAnInvalidServerUrl()
    {
        QFETCH(QString, serverUrl);
        if (serverUrl == QLatin1String("LOCAL")) {
            // A folder holding what the system page's path names.
            serverUrl = f->path(QStringLiteral("site"));
            QVERIFY(QDir().mkpath(serverUrl + QStringLiteral("/brevmontvip/system")));
            QFile page(serverUrl + QStringLiteral("/brevmontvip/system/index.html"));
            QVERIFY(page.open(QIODevice::WriteOnly));
            page.write("<html><head><title>Local file</title></head></html>");
        }
        openSettings(serverUrl);
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QCOMPARE(main->FServerUrl, serverUrl);
        const QString systemPage = serverUrl + QStringLiteral("/brevmontvip/system/");
        PATIENT_COMPARE(main->IE1->title(), QStringLiteral("无法访问此网页"));
        QCOMPARE(main->Caption(), QStringLiteral("无法访问此网页V ") + GetAppVersion());
        QString text;
        main->IE1->page()->toPlainText([&](const QString& plain) { text = plain; });
        PATIENT_VERIFY(!text.isEmpty());
        QVERIFY2(text.contains(systemPage) && text.contains(QStringLiteral("ERR_INVALID_URL")), qPrintable(text));
        QVERIFY(!main->IE1->url().isLocalFile());
        QVERIFY(f->boxes.isEmpty());

        f->answers = {IDCANCEL};
        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kCloseQuestion);
        QCoreApplication::processEvents();
        QVERIFY(main->isVisible());
        QVERIFY(!Application->Terminated());

        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_VERIFY(Application->Terminated());
        QCOMPARE(f->boxes.size(), 2);
        QCOMPARE(f->boxes[1].text, kCloseQuestion);
    }

    // A page that opens box after box: the desktop's close request for the main window, made
    // while one of the boxes is open, ends that box, stops the page's boxes and asks the close
    // question. Alert uses the fixture's box; prompt and print show the real dialogs.
    void closeRequestUnderAPageLoopReachesTheCloseQuestion_data()
    {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<bool>("inPopup");
        QTest::newRow("alert") << QByteArray("alert('again')") << false;
        QTest::newRow("prompt") << QByteArray("prompt('again', 'x')") << false;
        QTest::newRow("print") << QByteArray("print()") << false;
        QTest::newRow("alert in a pop-up") << QByteArray("alert('again')") << true;
    }

    void closeRequestUnderAPageLoopReachesTheCloseQuestion()
    {
        QFETCH(QByteArray, call);
        QFETCH(bool, inPopup);
        BrowserDialogs::SetPromptHook({});
        BrowserDialogs::SetPrintHook({});
        const QByteArray loop = "<html><head><title>Loop</title></head><body><script>setTimeout(function () {"
                                " for (var i = 0; i < 20; ++i) " + call + "; }, 0)</script></body></html>";
        f->server.page("/loop.html", loop);
        f->server.page("/brevmontvip/system/", inPopup ? QByteArray("<html><body><script>window.open('/loop.html')</script></body></html>") : loop);
        f->server.page("/brevmontvip/system/system_exit.asp", "<html><body>bye</body></html>");
        openSettings(f->server.base());
        if (call.startsWith("alert"))
            f->holdNextBoxUntil = [] { return false; };  // the page's first box stays open, as the real dialogs do
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        // The box runs its own loop inside the page's call: the close request is made from there.
        QPointer<QWidget> box;
        GuiFixture::when([] { return QApplication::activeModalWidget() != nullptr; }, [&] {
            box = QApplication::activeModalWidget();
            f->boxes.clear();
            f->answers = {IDCANCEL};
            QVERIFY(GuiFixture::requestClose(main));
        });
        PATIENT_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kCloseQuestion);
        QVERIFY(box.isNull() || !box->isVisible());
        QVERIFY(main->isVisible());
        QVERIFY(!Application->Terminated());
        // The rest of the loop is answered at once: no further box, no dialog.
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QCOMPARE(f->boxes.size(), 1);

        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_VERIFY(Application->Terminated());
        QCOMPARE(f->boxes.size(), 2);
        QCOMPARE(f->boxes[1].text, kCloseQuestion);
    }

    // A second close request while the close question is open, with a page's box over it (an
    // alert of the exit page, or the system page's "leave this page?" that the exit page's
    // navigation brings), is ignored: the page's box ends, no second question comes, and the one
    // question's answer decides. Cancel leaves the main window as it was; OK ends the program,
    // with the exit page requested even when the page kept the navigation to it from going out.
    void secondCloseRequestOverTheCloseQuestionIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("systemScript");
        QTest::addColumn<QByteArray>("exitScript");
        QTest::addColumn<QString>("pageText");  // how the page's box starts
        QTest::addColumn<int>("answer");
        const QByteArray leaveQuestion = "window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = 'stay'; };";
        for (int answer : {IDCANCEL, IDOK}) {
            const char* answered = answer == IDOK ? "OK" : "Cancel";
            QTest::addRow("alert on the exit page, %s", answered) << QByteArray() << QByteArray("alert('bye')") << "bye" << answer;
            QTest::addRow("leave question of the system page, %s", answered) << leaveQuestion << QByteArray() << "Are you sure" << answer;
        }
    }

    void secondCloseRequestOverTheCloseQuestionIsIgnored()
    {
        QFETCH(QByteArray, systemScript);
        QFETCH(QByteArray, exitScript);
        QFETCH(QString, pageText);
        QFETCH(int, answer);
        const QByteArray exitPath = "/brevmontvip/system/system_exit.asp";
        // The leave question is asked only of a page the user has clicked.
        f->server.page("/clicked", "");
        f->server.page("/brevmontvip/system/", "<html><head><title>System</title></head><body>system<script>"
                                               "document.addEventListener('mousedown', function () { fetch('/clicked'); });"
                                               + systemScript + "</script></body></html>");
        f->server.page(exitPath, "<html><body>bye<script>" + exitScript + "</script></body></html>");
        openSettings(f->server.base());
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->Caption(), QStringLiteral("SystemV ") + GetAppVersion());
        QVERIFY(QTest::qWaitFor([&] {
            GuiFixture::click(main->IE1->focusProxy(), Qt::LeftButton, QPoint(50, 50));
            return f->server.waitForRequest("/clicked", 500);
        }, GuiFixture::kPatienceMs));
        f->boxes.clear();
        const auto pageBoxOpen = [&pageText] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* label = modal ? modal->findChild<QLabel*>() : nullptr;
            return label && label->text().startsWith(pageText);
        };
        QPointer<QWidget> pageBox;
        bool secondSent = false;
        f->onBox = [&](const MessageBoxRequest& box) {
            if (box.text == kCloseQuestion && f->boxes.size() == 1) {
                f->answers = {answer};
                f->holdNextBoxUntil = [&] { return secondSent && pageBox.isNull(); };  // answered after the page's box
            } else if (box.text.startsWith(pageText) && !secondSent) {
                f->holdNextBoxUntil = [] { return false; };  // left open, as a person leaves it
                GuiFixture::when(pageBoxOpen, [&] {
                    pageBox = QApplication::activeModalWidget();
                    QVERIFY(GuiFixture::requestClose(main));
                    secondSent = true;
                });
            }
        };
        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_VERIFY(secondSent && QApplication::activeModalWidget() == nullptr);
        QCoreApplication::processEvents();
        QCOMPARE(f->boxes.size(), 2);
        QCOMPARE(f->boxes[0].text, kCloseQuestion);
        QVERIFY(f->boxes[1].text.startsWith(pageText));
        if (answer == IDOK) {
            PATIENT_VERIFY(Application->Terminated());
            QVERIFY(!f->server.requestsTo(exitPath).isEmpty());
            return;
        }
        QVERIFY(main->isVisible());
        QVERIFY(!Application->Terminated());
        // As it was: the next close request asks again and closes, the exit page requested.
        f->onBox = {};
        f->answers = {IDOK};
        QVERIFY(GuiFixture::requestClose(main));
        PATIENT_VERIFY(Application->Terminated());
        QVERIFY(f->boxes.size() >= 3);  // the page's box may come again
        QCOMPARE(f->boxes[2].text, kCloseQuestion);
        QVERIFY(!f->server.requestsTo(exitPath).isEmpty());
    }

    void untitledPageAtABareHostKeepsTheCaption()
    {
        // location.origin is the address without a path: "http://127.0.0.1:port"
        f->server.page("/brevmontvip/system/",
                       "<html><head><title>System</title></head><body>"
                       "<script>setTimeout(function(){location.href=location.origin;},100)</script></body></html>");
        f->server.page("/", "<html><body>untitled</body></html>");
        openSettings(f->server.base());
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->IE1->url(), QUrl(f->server.base() + QLatin1Char('/')));
        PATIENT_COMPARE(main->IE1->title(), f->server.hostPort());  // the engine's placeholder
        QCoreApplication::processEvents();
        QCOMPARE(main->Caption(), QStringLiteral("SystemV ") + GetAppVersion());
    }

    void messageBoxIsAsWideAsItsCaption_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("text");
        QTest::newRow("application title over a short text") << product::kApplicationTitle << QStringLiteral("输入密码错误！！");
        QTest::newRow("error caption over a short text") << product::kErrorCaption << QStringLiteral("x");
    }

    void messageBoxIsAsWideAsItsCaption()
    {
        // The real box, not the fixture's: the window manager's title bar cuts a wider caption.
        QFETCH(QString, caption);
        QFETCH(QString, text);
        TApplication::SetMessageBoxHook({});
        int width = 0;
        QFont titleFont;
        QTimer::singleShot(0, [&] {
            GuiFixture::when([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                width = box->width();
                titleFont = box->font();
                box->button(QMessageBox::Ok)->click();
            });
        });
        Application->MessageBox(text, caption, MB_OK);
        titleFont.setBold(true);
        const int captionWidth = QFontMetrics(titleFont).horizontalAdvance(caption);
        QVERIFY2(width >= captionWidth + 4 * QFontMetrics(titleFont).height(), qPrintable(QStringLiteral("%1 px for a caption of %2 px").arg(width).arg(captionWidth)));
    }

    void toolkitButtonsFollowTheDesktopLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("ok");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("Chinese desktop") << QStringLiteral("zh_CN.UTF-8") << QStringLiteral("确定") << QStringLiteral("取消");
        QTest::newRow("German desktop") << QStringLiteral("de_DE.UTF-8") << QStringLiteral("OK") << QStringLiteral("Abbrechen");
        QTest::newRow("C locale") << QStringLiteral("C") << QStringLiteral("OK") << QStringLiteral("Cancel");
        QTest::newRow("language without a translation") << QStringLiteral("xx_YY.UTF-8") << QStringLiteral("OK") << QStringLiteral("Cancel");
    }

    void toolkitButtonsFollowTheDesktopLanguage()
    {
        // The close question in the real box, its buttons read from the accessibility bus as a
        // screen reader reads them.
        QFETCH(QString, lang);
        QFETCH(QString, ok);
        QFETCH(QString, cancel);
        if (!DesktopLanguageIs(lang))
            QSKIP("a row for a desktop in another language");
        if (qgetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") != "1")
            QSKIP("Qt's accessibility bridge is off (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 turns it on)");
        TApplication::SetMessageBoxHook({});
        QString text;
        QProcess reader;
        QTimer::singleShot(0, [&] {
            GuiFixture::when([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, [&] {
                text = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->text();
                // Debian's own interpreter, where python3-pyatspi is installed.
                reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ACCESSIBLE_BUTTONS), QString::number(QCoreApplication::applicationPid())});
                // The reader asks this program over the bus: its loop runs until the answer is read.
                GuiFixture::when([&] { return reader.state() == QProcess::NotRunning; }, [] {
                    qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->button(QMessageBox::Cancel)->click();
                });
            });
        });
        const int answer = Application->MessageBox(kCloseQuestion, product::kApplicationTitle, MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2);
        QCOMPARE(answer, int(IDCANCEL));
        QCOMPARE(text, kCloseQuestion);  // the client's own words whatever the desktop's language
        const QString problem = QString::fromUtf8(reader.readAllStandardError());
        if (problem.contains(QStringLiteral("No module named")))
            QSKIP("no python3-pyatspi here to read the accessibility bus");
        QVERIFY2(reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0, qPrintable(problem));
        QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts), (QStringList{ok, cancel}));
    }

    void pagesAreAskedForInTheDesktopLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("acceptLanguage");  // empty: as the browser sends it by itself
        QTest::newRow("Chinese desktop") << QStringLiteral("zh_CN.UTF-8") << QByteArray("zh-CN,zh;q=0.9");
        QTest::newRow("German desktop") << QStringLiteral("de_DE.UTF-8") << QByteArray("de-DE,de;q=0.9");
    }

    void pagesAreAskedForInTheDesktopLanguage()
    {
        // A request of the login window's page and one of a pop-up that the main window's page opens.
        QFETCH(QString, lang);
        QFETCH(QByteArray, acceptLanguage);
        if (!DesktopLanguageIs(lang))
            QSKIP("a row for a desktop in another language");
        f->server.page("/brevmontvip/system/", "<html><head><title>System</title></head><body>system</body></html>");
        f->server.page("/popup.html", "<html><head><title>Popup</title></head><body>popup</body></html>");
        f->server.page("/opener", "<html><head><title>Opener</title></head><body><script>window.open('/popup.html')</script></body></html>");
        openSettings(f->server.base());
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        main->IE1->Navigate(f->server.base() + QStringLiteral("/opener"));
        QVERIFY(f->server.waitForRequest("/popup.html", GuiFixture::kPatienceMs));
        const QList<TestHttpServer::Request> login = f->server.requestsTo("/brevmontvip/plugin/vipwelc.asp");
        QVERIFY(!login.isEmpty());
        QCOMPARE(login.first().headers.value("accept-language"), acceptLanguage);
        QCOMPARE(f->server.requestsTo("/popup.html").first().headers.value("accept-language"), acceptLanguage);
    }

    void loginControlsHaveTheNamesAScreenReaderReads_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("password box: its label") << QStringLiteral("Edit1") << QStringLiteral("请输入密码");
        QTest::newRow("check button: its caption") << QStringLiteral("SpeedButton1") << QStringLiteral("检查更新");
        QTest::newRow("sign-in button: its caption") << QStringLiteral("Button1") << QStringLiteral("登 陆");
    }

    void loginControlsHaveTheNamesAScreenReaderReads()
    {
        QFETCH(QString, control);
        QFETCH(QString, name);
        openSettings(f->server.base());
        auto* login = new Tfm_login(nullptr);
        login->show();
        QMap<QString, QWidget*> controls;
        controls.insert(QStringLiteral("Edit1"), login->Edit1);
        controls.insert(QStringLiteral("SpeedButton1"), login->SpeedButton1);
        controls.insert(QStringLiteral("Button1"), login->Button1);
        QVERIFY2(controls.contains(control), qPrintable(control));
        QCOMPARE(AccessibleName(controls.value(control)), name);
        login->close();
    }

    void websiteLinkOpensOnlyWhileItsPanelIsEnabled()
    {
        openSettings(f->server.base());
        auto* online = new Tfm_login(nullptr);
        online->show();
        PATIENT_VERIFY(online->Button1->isEnabled());
        GuiFixture::click(online->Label2);
        PATIENT_COMPARE(FOpened, QList<QUrl>{QUrl(QStringLiteral("http://") + VendorSiteHost())});
        online->close();

        SetServiceHost(QStringLiteral("bad host"));  // the start-up fails: offline page, panel disabled
        auto* offline = new Tfm_login(nullptr);
        offline->show();
        QVERIFY(!offline->Panel1->isEnabled());
        // The click reaches the link's window and is done with there: had it opened the site, it
        // would have by then.
        bool released = false;
        EventWatch watch(QEvent::MouseButtonRelease, [&] { released = true; });
        GuiFixture::click(offline->Label2);
        PATIENT_VERIFY(released);
        QCoreApplication::processEvents();
        QCOMPARE(FOpened.size(), 1);
        QVERIFY(f->boxes.isEmpty());
        offline->close();
    }
};

QTEST_MAIN(ClientWindowsTest)
#include "client_windows_test.moc"
