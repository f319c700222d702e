// The client's windows where a person meets them: the close question with a server address that
// is no address, the caption of an untitled page at a bare host, and the website link offline.
#include "Main.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "services.h"
#include "product/product.h"
#include "vcl/browser.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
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

    void closeQuestionIsAskedWithAnInvalidServerUrl()
    {
        openSettings(QStringLiteral("http://bad host"));
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        QCOMPARE(main->FServerUrl, QStringLiteral("http://bad host"));
        f->boxes.clear();  // the system page could not be opened either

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
