// The client's windows where a person meets them: the close question with a server address that
// is no address or under a page that loops on its boxes, the caption of an untitled page at a bare
// host, the website link offline, and a message box as wide as its caption.
#include "Main.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "services.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/browser.h"
#include "vcl/browser_dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QPointer>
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
