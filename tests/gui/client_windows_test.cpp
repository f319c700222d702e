// The client's windows where a person meets them: the close question with a server address that
// is no address, the caption of an untitled page at a bare host, and the website link offline.
#include "Main.h"
#include "accedb.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_login.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"
#include "product/product.h"
#include "vcl/browser.h"

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// What the window manager sends when the user presses the window's close box.
bool RequestClose(QWidget* widget)
{
    const QWindow* window = widget->window()->windowHandle();
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!window || xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = Atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // delivered
    xcb_disconnect(connection);
    return true;
}

// A left click in the middle of widget, through its window.
void Click(QWidget* widget)
{
    QWidget* top = widget->window();
    QVERIFY(QTest::qWaitForWindowExposed(top));
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

const QString kCloseQuestion = QStringLiteral("确定要关闭窗口吗?");

} // namespace

class ClientWindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    QList<QUrl> FOpened;  // addresses handed to the desktop's browser

    void openSettings(const QString& serverUrl)
    {
        const QString path = f->path(QStringLiteral("Setting.db"));
        QString error;
        QVERIFY2(TestSettingsDb::Create(path, ZORVIK_DATABASE_PASSWORD,
                                        {QStringLiteral("CREATE TABLE BMConfig (ServerUrl VARCHAR(80) NULL, CPass TEXT)"),
                                         QStringLiteral("INSERT INTO BMConfig VALUES ('%1', '%2')")
                                             .arg(serverUrl, TestSettingsDb::Hash(ClientFixture::kPassword))},
                                        &error),
                 qPrintable(error));
        delete DB;
        DB = new TDB(nullptr, path);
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
        QVERIFY(RequestClose(main));
        QTRY_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].text, kCloseQuestion);
        QCoreApplication::processEvents();
        QVERIFY(main->isVisible());
        QVERIFY(!Application->Terminated());

        QVERIFY(RequestClose(main));
        QTRY_VERIFY(Application->Terminated());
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
        QTRY_COMPARE(main->IE1->url(), QUrl(f->server.base() + QLatin1Char('/')));
        QTRY_COMPARE(main->IE1->title(), f->server.hostPort());  // the engine's placeholder
        QCoreApplication::processEvents();
        QCOMPARE(main->Caption(), QStringLiteral("SystemV ") + GetAppVersion());
    }

    void websiteLinkOpensOnlyWhileItsPanelIsEnabled()
    {
        openSettings(f->server.base());
        auto* online = new Tfm_login(nullptr);
        online->show();
        QTRY_VERIFY(online->Button1->isEnabled());
        Click(online->Label2);
        QTRY_COMPARE(FOpened, QList<QUrl>{QUrl(QStringLiteral("http://") + VendorSiteHost())});
        online->close();

        SetServiceHost(QStringLiteral("bad host"));  // the start-up fails: offline page, panel disabled
        auto* offline = new Tfm_login(nullptr);
        offline->show();
        QVERIFY(!offline->Panel1->isEnabled());
        Click(offline->Label2);
        QTest::qWait(300);
        QCOMPARE(FOpened.size(), 1);
        QVERIFY(f->boxes.isEmpty());
        offline->close();
    }
};

QTEST_MAIN(ClientWindowsTest)
#include "client_windows_test.moc"
