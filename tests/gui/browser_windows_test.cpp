/*
 * Drives the client's browser windows (the main window, the login window and Tfm_ie pop-ups)
 * through Qt Test against a local test HTTP server that a fresh GuiFixture holds for each test
 * function. Tests serve pages, load them, then wait with the PATIENT_* macros or qWaitFor before
 * checking captions, geometry, status-bar text, requests the server logged and the message boxes
 * recorded in f->boxes. A probe page reports each input it receives back to the server. An
 * event-filter counter shows which input reaches a widget, and LabelStep rows describe the login
 * window's progress label step by step. init must run before each test and cleanup after it, since
 * both rebuild the fixture, the settings and the global waiting dialog.
 */
#include "Main.h"
#include "accedb.h"
#include "browser_host.h"
#include "client_fixture.h"
#include "f_commfun.h"
#include "f_ie.h"
#include "f_login.h"
#include "f_waitingmsg.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"
#include "product/product.h"
#include "vcl/browser.h"
#include "vcl/browser_downloads.h"
#include "vcl/controls.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QScopeGuard>
#include <QSet>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPrintDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWindow>

namespace {
// Copied from ClientFixture so that init can open the settings with this password's hash and the
// sign-in paths type the same password.
const QByteArray kPassword = ClientFixture::kPassword;

// Builds a minimal document whose title becomes the caption checked through captionFor:
// Page("Welcome") gives "<html><head><title>Welcome</title></head><body></body></html>".
QByteArray Page(const QByteArray& title, const QByteArray& body = QByteArray())
{
    // Title and body are spliced in verbatim, so a body may carry raw markup and scripts; nothing
    // is escaped.
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A page that reports what reaches it: every report carries the whole log so far, so the last
// report tells everything even when reports overtake each other on the way to the server.
const QByteArray kProbePage = R"PAGE(<html><head><title>Probe</title></head><body style="margin:0">
<form action="/submit" target="sink" onsubmit="note('s')">
<input id="q" name="q" style="position:absolute;left:0;top:0;width:300px;height:40px">
</form>
<iframe name="sink" style="position:absolute;left:0;top:400px;width:100px;height:40px"></iframe>
<script>
var log = [];
function note(entry) {
  log.push(entry);
  fetch('/report?last=' + entry + '&log=' + log.join(','));
}
document.addEventListener('mousedown', function (e) { note('m' + e.button + 'x' + e.clientX); });
document.addEventListener('contextmenu', function (e) { note('ctx'); });
document.addEventListener('keydown', function (e) { note('k' + e.keyCode + (e.ctrlKey ? 'c' : '')); });
</script></body></html>)PAGE";

// Counts the presses of one mouse button, or of one key, or the resizes that reach a widget.
class InputCounter : public QObject {
public:
    // Starts counting at once by filtering the widget's events; `which` is read as a mouse button
    // for presses, as a key code for key presses, and is ignored for resizes.
    InputCounter(QWidget* widget, QEvent::Type type, int which) : FType(type), FWhich(which)
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    // Only observes: it always returns false, so every event still goes on to the widget. With
    // MouseButtonPress and Qt::RightButton, for example, a left press passes by uncounted.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == FType) {
            if (FType == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::MouseButton(FWhich))
                ++count;
            if (FType == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == FWhich)
                ++count;
            if (FType == QEvent::Resize)
                ++count;
        }
        return false;
    }

private:
    // The one event type counted; events of any other type are skipped before the button or key is
    // looked at.
    QEvent::Type FType;
    // Button or key code to match; the resize tests pass 0 because it is never compared there.
    int FWhich;
};

// One step of loginBlockProgress and what the login's status label must show after it: a reset
// replays a navigation, any other step feeds progress and progressMax to the progress handler.
struct LabelStep {
    bool reset = false;  // a navigation of the login browser
    // Passed unchanged to IE1ProgressChange; unused when reset is set.
    int progress = 0, progressMax = 0;
    int blocks = 0;  // expected blocks in the caption; -1: "Complete."
    // Expected value of the status label's Tag after the step.
    int tag = 0;
    // Whether the label is expected to be hidden after the step.
    bool hidden = false;
};
// A reset carries no progress, so both progress fields are zero.
LabelStep Reset(int blocks, int tag, bool hidden) { return {true, 0, 0, blocks, tag, hidden}; }
LabelStep Progress(int progress, int progressMax, int blocks, int tag, bool hidden)
{
    return {false, progress, progressMax, blocks, tag, hidden};
}
} // namespace

// Lets QList<LabelStep> serve as a QTest data column; initTestCase also registers the type at run
// time.
Q_DECLARE_METATYPE(LabelStep)

class BrowserWindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GuiFixture> f;
    // Read once in initTestCase; every expected caption ends with it.
    QString version;
    QString deadBase;  // an address where nothing listens

    // Joins the current fixture server's base with a path, e.g. "/probe" becomes base + "/probe";
    // only valid between init and cleanup, because f is rebuilt for each test.
    QString url(const QByteArray& path) const { return f->server.base() + QString::fromLatin1(path); }
    // Expected caption for a page title: the title, then "V ", then the version, so "Popup" with
    // version v gives "PopupV v".
    QString captionFor(const char* title) const { return QString::fromUtf8(title) + QStringLiteral("V ") + version; }

    // Visible top-level pop-ups only, so a window that is closing but not yet deleted is not
    // counted. Tests never depend on the list's order and find "the other" window by comparison.
    static QList<Tfm_ie*> popups()
    {
        QList<Tfm_ie*> found;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* popup = qobject_cast<Tfm_ie*>(widget); popup && popup->isVisible())
                found.append(popup);
        return found;
    }

    // OpenInNewPopup hands back the new browser through its reference parameter; the pop-up form
    // is that browser's top-level window.
    static Tfm_ie* newPopup()
    {
        TCppWebBrowser* browser = nullptr;
        OpenInNewPopup(browser);
        return qobject_cast<Tfm_ie*>(browser->window());
    }

    // Top-left corner that centres a frame of the given size on the primary screen's free area.
    // With an area of 1920x1040 at (0,0) the centre is (959,519), so 640x480 gives (639,279).
    static QPoint centredTopLeft(QSize outer)
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        return screen.center() - QPoint(outer.width() / 2, outer.height() / 2);
    }

    // A parentless login form, shown at once; the caller waits until its Button1 is enabled before
    // it uses the form.
    Tfm_login* shownLogin()
    {
        auto* login = new Tfm_login(nullptr);
        login->show();
        return login;
    }

    // The log of the last report whose newest entry is `last`, once it has arrived.
    QStringList waitForReport(const QString& last)
    {
        // The trailing "&" ends the entry, so waiting for "k78" does not accept a report whose
        // last entry is "k78c", nor "m0x3000" for "m0x300".
        const QByteArray marker = "/report?last=" + last.toLatin1() + "&";
        QStringList log;
        const bool arrived = QTest::qWaitFor([&] {
            // Polled until a matching report arrives; the last matching request is used because
            // each report carries the whole log so far.
            const auto requests = f->server.requestsTo(marker);
            if (requests.isEmpty())
                return false;
            // The request target holds the path and the query; only the "log" item is read, and it
            // is split on commas back into entries.
            const QUrlQuery query(QUrl(QString::fromLatin1(requests.last().target)).query());
            log = query.queryItemValue(QStringLiteral("log")).split(QLatin1Char(','));
            return true;
        }, GuiFixture::kPatienceMs);
        // On timeout the list stays empty; callers check its contents, so a missing report fails
        // there rather than here.
        if (!arrived)
            qWarning("no report ending in %s", qPrintable(last));
        return log;
    }

    // Makes a browser's window active with the probe page focused and taking input: the page
    // drops input until it has been drawn, so it is clicked (left, beside the text field) until a
    // click is reported.
    bool focusPage(TCppWebBrowser* view)
    {
        // Raising and activating come before the wait, because keys and clicks sent to an inactive
        // window need not reach the page.
        view->window()->raise();
        view->window()->activateWindow();
        if (!QTest::qWaitForWindowActive(view->window()))
            return false;
        view->setFocus();
        // Clicks at y=200 fall below the text field (0..40) and above the sink frame (400..440),
        // so they neither focus the field nor hit the frame. Each of the 50 attempts waits up to
        // 500 ms for any left-button report ("m0x" with any x).
        for (int x = 100; x < 150; ++x) {
            GuiFixture::click(view->focusProxy(), Qt::LeftButton, QPoint(x, 200));
            if (QTest::qWaitFor([&] { return !f->server.requestsTo("/report?last=m0x").isEmpty(); }, 500))
                return true;
        }
        // No click was reported within all the attempts; callers turn this into a QVERIFY failure.
        return false;
    }

public slots:
    // Must be a slot, because QDesktopServices::setUrlHandler calls it by name; it records each
    // address that would have gone to the desktop's browser.
    void openInDesktopBrowser(const QUrl& url) { FDesktopOpened << url; }

private:
    // Filled only while windowsOpenedWithoutAClickAreBounded has the http handler set.
    QList<QUrl> FDesktopOpened;

private slots:
    void initTestCase()
    {
        // Registration that matches the Q_DECLARE_METATYPE above, for the loginBlockProgress data
        // rows.
        qRegisterMetaType<LabelStep>();
        version = GetAppVersion();
    }

    void init()
    {
        // A fresh fixture for each test, so pages, recorded boxes and logged requests never carry
        // over; the pages registered below are the ones most tests share.
        f = std::make_unique<GuiFixture>();
        f->server.page("/brevmontvip/plugin/vipwelc.asp", Page("Welcome"));
        f->server.page("/brevmontvip/system/", Page("System"));
        f->server.page("/probe", kProbePage);
        f->server.page("/report", "");
        f->server.page("/submit", Page("Submitted"));
        f->server.page("/popup.html", Page("Popup"));
        // Points the client's service addresses at this test server, which serves the welcome and
        // system pages registered above.
        SetServiceHost(f->server.hostPort());
        QString error;
        // Settings are opened with the hash of kPassword, so signing in with kPassword succeeds;
        // on failure the error text becomes the failure message.
        QVERIFY2(ClientFixture::OpenSettings(*f, TestSettingsDb::Hash(kPassword), true, &error), qPrintable(error));
        {
            // A server that lives only inside this scope: once it is gone, its address has no
            // listener, which gives deadBase.
            TestHttpServer closed;
            deadBase = closed.base();
        }
    }

    void cleanup()
    {
        // The waiting dialog is a global, so it is deleted and cleared here to keep one test's
        // dialog out of the next; deleting null does nothing.
        delete fm_waitingmsg;
        fm_waitingmsg = nullptr;
        ClientFixture::CloseSettings();
        // The fixture goes last, after the settings that were opened on it are closed.
        f.reset();
    }

    void newWindowsOfTheMainWindowOpenPopups_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<bool>("click");
        // A script that opens the window on load, with no user action involved.
        QTest::newRow("window.open") << QByteArray("<script>window.open('/popup.html')</script>") << false;
        // A link that covers the point (50,50) where the test clicks.
        QTest::newRow("target=_blank")
            << QByteArray("<a target='_blank' href='/popup.html' style='position:absolute;left:0;top:0;width:300px;height:200px;display:block'>open</a>")
            << true;
    }

    void newWindowsOfTheMainWindowOpenPopups()
    {
        QFETCH(QByteArray, page);
        QFETCH(bool, click);
        // Each row's markup goes into the opener page's body.
        f->server.page("/opener", Page("Opener", page));
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->Caption(), captionFor("System"));

        // The window as it is the moment it is handed to the page.
        QPointer<Tfm_ie> created;
        // "-" differs from every expected value, so a handler that never ran cannot pass the
        // comparisons by chance.
        QString captionAtCreation = QStringLiteral("-"), homeAtCreation = QStringLiteral("-");
        QRect frameAtCreation;
        bool visibleAtCreation = false;
        // The client's own handler is kept and called first inside the wrapper, so the window is
        // created as usual before its state is read.
        const auto route = main->IE1->OnNewWindow2;
        main->IE1->OnNewWindow2 = [&, route](TCppWebBrowser*& ppDisp, bool& cancel) {
            route(ppDisp, cancel);
            // The state is read at the moment the window is handed to the page, before it loads
            // anything: caption "IE Form", no home address, already visible, 640x480 and centred.
            created = qobject_cast<Tfm_ie*>(ppDisp->window());
            captionAtCreation = created->Caption();
            homeAtCreation = created->HomeUrl();
            frameAtCreation = created->frameGeometry();
            visibleAtCreation = created->isVisible();
        };

        main->IE1->Navigate(url("/opener"));
        PATIENT_COMPARE(main->Caption(), captionFor("Opener"));
        if (click)
            GuiFixture::click(main->IE1->focusProxy(), Qt::LeftButton, QPoint(50, 50));
        PATIENT_VERIFY(created);
        QCOMPARE(captionAtCreation, QStringLiteral("IE Form"));
        QCOMPARE(homeAtCreation, QString());
        QVERIFY(visibleAtCreation);
        QCOMPARE(frameAtCreation.size(), QSize(640, 480));
        QCOMPARE(frameAtCreation.topLeft(), centredTopLeft(QSize(640, 480)));
        QVERIFY(created->isWindow());
        QCOMPARE(created->parentWidget(), nullptr);

        PATIENT_COMPARE(created->Caption(), captionFor("Popup"));
        QCOMPARE(created->ie->url(), QUrl(url("/popup.html")));
        // Exactly one visible pop-up, and it is the one handed to the page.
        QCOMPARE(popups(), QList<Tfm_ie*>{created.data()});
        QCOMPARE(main->Caption(), captionFor("Opener"));
        // No message box may have been raised on the way.
        QVERIFY(f->boxes.isEmpty());
    }

    // A pop-up whose first document is made by a script, not loaded from an address: a
    // print preview written by its opener starts this way, on load or from a button.
    void newWindowsAtAddressesWithoutADocument_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("click");
        // The address's script result becomes the new window's document, with no load from the
        // server.
        QTest::newRow("javascript: address") << QByteArray("window.open(\"javascript:'<title>JSWIN</title>JSWIN'\")") << "JSWIN" << false;
        // Opens a window at the given address, then writes and closes its document from the
        // opener, as a print preview would.
        const auto writtenAt = [](const char* address) {
            return "var w = window.open('" + QByteArray(address) + "'); w.document.write('<title>Preview</title>Preview'); w.document.close()";
        };
        QTest::newRow("empty address, then written by its opener") << writtenAt("") << "Preview" << false;
        QTest::newRow("about:blank, then written by its opener") << writtenAt("about:blank") << "Preview" << false;
        // Variants of about:blank with a query, a fragment or upper case; each runs on load and
        // from a click.
        for (const char* address : {"about:blank?q", "about:blank#x", "ABOUT:BLANK"}) {
            QTest::addRow("%s, then written by its opener", address) << writtenAt(address) << "Preview" << false;
            QTest::addRow("%s from a click, then written by its opener", address) << writtenAt(address) << "Preview" << true;
        }
    }

    void newWindowsAtAddressesWithoutADocument()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, title);
        QFETCH(bool, click);
        // In the click rows, the script runs from a handler on a box covering (50,50), where the
        // test clicks.
        const QByteArray opener = click ? "<div id='preview' style='position:absolute;left:0;top:0;width:300px;height:200px'>preview</div>"
                                          "<script>document.getElementById('preview').onclick = function () { " + script + " };</script>"
                                        : "<script>" + script + "</script>";
        f->server.page("/opener", Page("Opener", opener));
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->Caption(), captionFor("System"));
        main->IE1->Navigate(url("/opener"));
        PATIENT_COMPARE(main->Caption(), captionFor("Opener"));
        if (click)
            GuiFixture::click(main->IE1->focusProxy(), Qt::LeftButton, QPoint(50, 50));
        PATIENT_COMPARE(popups().size(), 1);
        // QPointer turns to null if the pop-up is deleted, so the checks after the main window
        // navigates catch a pop-up that went away.
        QPointer<Tfm_ie> popup = popups().value(0);
        PATIENT_VERIFY(popup && popup->ie->title().contains(title));
        PATIENT_VERIFY(popup->ie->isVisible());  // the page is shown, not only kept alive
        // The client goes on: the opener and the pop-up both still answer.
        main->IE1->Navigate(url("/brevmontvip/system/"));
        PATIENT_COMPARE(main->Caption(), captionFor("System"));
        QVERIFY(popup);
        f->server.page("/after", Page("After"));
        popup->ie->Navigate(url("/after"));
        PATIENT_COMPARE(popup->Caption(), captionFor("After"));
        QVERIFY(f->boxes.isEmpty());
    }

    // A page that opens windows in a loop gets a few; a click still opens one; no pop-up lies
    // exactly over another, and the desktop's browser is not asked for the rest.
    void windowsOpenedWithoutAClickAreBounded()
    {
        f->server.page("/popup.html", Page("Popup"));
        // The link lets a later click open one more window; the script tries to open forty windows
        // at once, each with its own query.
        f->server.page("/storm", Page("Storm", "<a target='_blank' href='/popup.html' style='position:absolute;left:0;top:0;"
                                               "width:300px;height:200px;display:block'>open</a>"
                                               "<script>for (var i = 0; i < 40; ++i) window.open('/popup.html?' + i);</script>"));
        // Any http address given to the desktop's browser lands in FDesktopOpened instead, so the
        // test sees whether overflow windows went there.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openInDesktopBrowser");
        // The guard removes the handler when the function returns, even when a QVERIFY returns
        // early.
        auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); });
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->Caption(), captionFor("System"));
        main->IE1->Navigate(url("/storm"));
        PATIENT_COMPARE(main->Caption(), captionFor("Storm"));
        // Of the forty scripted windows, five are expected to open.
        PATIENT_COMPARE(popups().size(), 5);
        GuiFixture::click(main->IE1->focusProxy(), Qt::LeftButton, QPoint(50, 50));
        // The window of the click comes after every window of the loop.
        const auto clicked = [this] {
            const QList<Tfm_ie*> open = popups();
            // The clicked link's window is recognised by its path without a query; every scripted
            // one carries "?i".
            return std::any_of(open.cbegin(), open.cend(), [](Tfm_ie* p) { return p->ie->url().path() == QLatin1String("/popup.html") && !p->ie->url().hasQuery(); });
        };
        PATIENT_VERIFY(clicked());
        QCOMPARE(popups().size(), 6);
        QSet<QPoint> corners;
        for (Tfm_ie* popup : popups())
            corners.insert(popup->pos());
        // Six distinct top-left corners for six windows, so no two lie exactly on top of each
        // other; one of them is the centred one.
        QCOMPARE(corners.size(), 6);
        QVERIFY(corners.contains(centredTopLeft(QSize(640, 480))));
        QCOMPARE(FDesktopOpened, QList<QUrl>());
        QVERIFY(f->boxes.isEmpty());
    }

    // Chromium keeps a page from opening a data: address in a window: no empty window for it.
    void dataAddressOpensNoWindow()
    {
        f->server.page("/popup.html", Page("Popup"));
        // The data: window comes first, so the ordinary window after it shows that the script kept
        // running.
        f->server.page("/opener", Page("Opener", "<script>window.open('data:text/html,<title>D</title>D');"
                                                 " window.open('/popup.html');</script>"));
        Tfm_ie* opener = newPopup();
        opener->ie->Navigate(url("/opener"));
        const QString shown = captionFor("Popup");
        const auto popupShown = [&shown] {
            const QList<Tfm_ie*> open = popups();
            return std::any_of(open.cbegin(), open.cend(), [&shown](Tfm_ie* p) { return p->Caption() == shown; });
        };
        PATIENT_VERIFY(popupShown());
        QCOMPARE(popups().size(), 2);  // the opener and the page's second window only
    }

    void popupOfAPopupIsAnIndependentWindow()
    {
        f->server.page("/first", Page("First", "<script>window.open('/second')</script>"));
        f->server.page("/second", Page("Second"));
        QPointer<Tfm_ie> first = newPopup();
        first->ie->Navigate(url("/first"));
        PATIENT_COMPARE(popups().size(), 2);
        // popups() has no fixed order, so the window that is not `first` is the second.
        QPointer<Tfm_ie> second = popups().value(0) == first ? popups().value(1) : popups().value(0);
        PATIENT_COMPARE(second->Caption(), captionFor("Second"));
        QCOMPARE(second->HomeUrl(), QString());
        QCOMPARE(second->frameGeometry().size(), QSize(640, 480));
        for (Tfm_ie* popup : {first.data(), second.data()}) {
            QVERIFY(popup->isWindow());
            QCOMPARE(popup->parentWidget(), nullptr);
            // No transient parent on either window, so closing the first cannot take the second
            // along.
            QVERIFY(popup->windowHandle());
            QCOMPARE(popup->windowHandle()->transientParent(), nullptr);
        }

        // Closes the first as a user would; the second must stay visible and keep loading pages.
        QVERIFY(GuiFixture::requestClose(first));
        PATIENT_VERIFY(first.isNull());
        QVERIFY(second);
        QVERIFY(second->isVisible());
        f->server.page("/third", Page("Third"));
        second->ie->Navigate(url("/third"));
        PATIENT_COMPARE(second->Caption(), captionFor("Third"));
        QVERIFY(f->boxes.isEmpty());
    }

    // A new pop-up at 640x480 that shows "/start"; "/sized" is there for its commands. Null when it failed.
    Tfm_ie* popupAtStart()
    {
        f->server.page("/start", Page("Start"));
        f->server.page("/sized", Page("Sized"));
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/start"));
        // Null on timeout or on a size other than 640x480; callers QVERIFY the result.
        if (!QTest::qWaitFor([&] { return popup->Caption() == captionFor("Start"); }, GuiFixture::kPatienceMs)
            || popup->frameGeometry().size() != QSize(640, 480))
            return nullptr;
        return popup;
    }

    void formSizeFromAPage_data()
    {
        QTest::addColumn<QString>("size");
        // A null string means no box; an empty string means a box that names empty text, as for
        // "800" with no bar.
        QTest::addColumn<QString>("badText");  // the text the conversion error names; null: none
        QTest::addColumn<QSize>("outer");
        const QSize unchanged(640, 480);
        const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
        QTest::newRow("width and height") << "800|600" << QString() << QSize(800, 600);
        // The rows show the order of conversion: the width is converted and applied first. A bad
        // width ("|600", "wide|tall") leaves both sides at 640x480, while a bad height ("800|",
        // "800|600&x=1") keeps the new width of 800 and a height of 480.
        QTest::newRow("no bar") << "800" << "" << unchanged;
        QTest::newRow("text after the height") << "800|600&x=1" << "600&x=1" << QSize(800, 480);
        QTest::newRow("second bar") << "800|600|700" << "600|700" << QSize(800, 480);
        QTest::newRow("empty width") << "|600" << "" << unchanged;
        QTest::newRow("empty height") << "800|" << "" << QSize(800, 480);
        QTest::newRow("empty both") << "|" << "" << unchanged;
        QTest::newRow("nothing") << "" << "" << unchanged;
        QTest::newRow("plus signs") << "+700|+500" << QString() << QSize(700, 500);
        // Zero and negative sizes are expected to clamp up to kMinimumOuterSize on both sides.
        QTest::newRow("negative") << "-700|-500" << QString() << QSize(kMinimumOuterSize, kMinimumOuterSize);
        QTest::newRow("zero") << "0|0" << QString() << QSize(kMinimumOuterSize, kMinimumOuterSize);
        // 4294967296 is 2^32, beyond a 32-bit int, so it is reported like any other bad text.
        QTest::newRow("width beyond 32 bits") << "4294967296|600" << "4294967296" << unchanged;
        QTest::newRow("height beyond 32 bits") << "800|99999999999" << "99999999999" << QSize(800, 480);
        // The largest int on both sides is expected to clamp down to the primary screen's virtual
        // size.
        QTest::newRow("largest integers") << "2147483647|2147483647" << QString() << desktop;
        QTest::newRow("hexadecimal") << "0x320|600" << "0x320" << unchanged;
        QTest::newRow("letters") << "wide|tall" << "wide" << unchanged;
    }

    void formSizeFromAPage()
    {
        QFETCH(QString, size);
        QFETCH(QString, badText);
        QFETCH(QSize, outer);
        QPointer<Tfm_ie> popup = popupAtStart();
        QVERIFY(popup);
        const QPoint topLeft = popup->frameGeometry().topLeft();

        // The command is the page's own navigation to an address that carries formsize=; the page
        // itself loads whatever the size.
        popup->ie->page()->runJavaScript(QStringLiteral("location.href = '/sized?formsize=%1'").arg(size));
        PATIENT_COMPARE(popup->Caption(), captionFor("Sized"));  // the page loads in any case
        QCOMPARE(popup->frameGeometry().size(), outer);
        // A window manager moves a window that would reach beyond the screen back onto it.
        const QRect screen = QGuiApplication::primaryScreen()->virtualGeometry();
        // The position is checked only when the resized frame still fits on the screen, because a
        // window manager may move one that does not.
        if (screen.contains(QRect(topLeft, outer)))
            QCOMPARE(popup->frameGeometry().topLeft(), topLeft);
        if (badText.isNull()) {
            QVERIFY(f->boxes.isEmpty());
        } else {
            QCOMPARE(f->boxes.size(), 1);
            // A failed conversion raises exactly one box: this text, the application title as
            // caption, and OK with a stop icon.
            QCOMPARE(f->boxes[0].text, QStringLiteral("'%1' is not a valid integer value").arg(badText));
            QCOMPARE(f->boxes[0].caption, Application->Title);
            QCOMPARE(f->boxes[0].flags, unsigned(MB_OK | MB_ICONSTOP));
        }
        QVERIFY(popup->isVisible());
        QVERIFY(GuiFixture::requestClose(popup));
        PATIENT_VERIFY(popup.isNull());
    }

    void newWindowAtAFormSizeAddressOpensCentredThenResizes()
    {
        // The size arrives with the very address the new window is opened at.
        f->server.page("/opener", Page("Opener", "<script>window.open('/sized?formsize=800|600')</script>"));
        f->server.page("/sized", Page("Sized"));
        auto* opener = newPopup();
        opener->ie->Navigate(url("/opener"));
        PATIENT_COMPARE(popups().size(), 2);
        Tfm_ie* sized = popups().value(0) == opener ? popups().value(1) : popups().value(0);
        PATIENT_COMPARE(sized->Caption(), captionFor("Sized"));
        QCOMPARE(sized->frameGeometry().size(), QSize(800, 600));
        // Placed in the centre, stepped aside from its opener there, and resized in place.
        QCOMPARE(opener->frameGeometry().topLeft(), centredTopLeft(QSize(640, 480)));
        // The new window is offset by (24,24) from its opener, which sits at the centre, and then
        // takes 800x600 without moving.
        QCOMPARE(sized->frameGeometry().topLeft(), centredTopLeft(QSize(640, 480)) + QPoint(24, 24));
        QCOMPARE(opener->frameGeometry().size(), QSize(640, 480));
        QVERIFY(f->boxes.isEmpty());
    }

    void formSizeCommandsInARow_data()
    {
        // The sizes are used in turn, cycling, until `count` commands have been sent.
        QTest::addColumn<QStringList>("sizes");  // the commands' sizes, in turn, count commands in all
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("everyMs");  // between a frame's navigations; -1: the handler is called directly, all at once
        // Its size is the one the window must keep; in the last row "700|x" follows 800|600,
        // 900|700 and 800|600, so the width becomes 700, the height stays 600 and one box is
        // raised.
        QTest::addColumn<QString>("last");  // the size of a last command after them
        QTest::addColumn<QSize>("outer");
        QTest::addColumn<int>("boxes");
        const QStringList alternating{QStringLiteral("800|600"), QStringLiteral("900|700")};
        QTest::newRow("a frame, every 10 ms, alternating") << alternating << 60 << 10 << "850|650" << QSize(850, 650) << 0;
        QTest::newRow("a frame, in one script run, alternating") << alternating << 60 << 0 << "850|650" << QSize(850, 650) << 0;
        QTest::newRow("a frame, every 10 ms, one size") << QStringList{QStringLiteral("820|610")} << 60 << 10 << "850|650"
                                                        << QSize(850, 650) << 0;
        // With -1 every command reaches the handler directly, one after another, before any event
        // runs.
        QTest::newRow("queued together, alternating") << alternating << 60 << -1 << "850|650" << QSize(850, 650) << 0;
        QTest::newRow("queued together, a height that is no number last") << alternating << 3 << -1 << "700|x"
                                                                          << QSize(700, 600) << 1;
    }

    // Commands that come faster than the window can follow resize it at most once each, never on
    // the way to a size (first the width, then the height), not for the size it already has, and
    // only once for all that are queued together; the size asked for last is the one it keeps.
    void formSizeCommandsInARow()
    {
        QFETCH(QStringList, sizes);
        QFETCH(int, count);
        QFETCH(int, everyMs);
        QFETCH(QString, last);
        QFETCH(QSize, outer);
        QFETCH(int, boxes);
        QPointer<Tfm_ie> popup = popupAtStart();
        QVERIFY(popup);

        int commands = 0;
        // The client's handler is kept and wrapped, so every formsize address it sees is counted
        // and still handled.
        const auto handler = popup->ie->OnBeforeNavigate2;
        popup->ie->OnBeforeNavigate2 = [&commands, handler](const QString& address, bool& cancel) {
            commands += address.contains(QLatin1String("formsize="));
            handler(address, cancel);
        };
        // Counts resizes of the pop-up from here on; resizes already made by popupAtStart are not
        // counted.
        InputCounter resizes(popup, QEvent::Resize, 0);
        if (everyMs < 0) {
            for (int i = 0; i <= count; ++i) {
                bool cancel = false;
                // Sends count+1 commands: i below count cycles through `sizes` (i % sizes.size()),
                // and i == count sends `last`; each must go through uncancelled.
                popup->ie->OnBeforeNavigate2(url("/sized?formsize=") + (i < count ? sizes[i % sizes.size()] : last), cancel);
                QVERIFY(!cancel);
            }
        } else {
            // A frame is navigated once per command, either on a timer of everyMs or, with 0, by
            // nested calls within one script run. After `count` commands it sends `last` and sets
            // the title "Sent" so the test knows the frame has finished.
            popup->ie->page()->runJavaScript(
                QStringLiteral("var sizes = ['%1'], f = document.createElement('iframe'), n = 0; document.body.appendChild(f);"
                               "function go(size) { f.src = '/sized?n=' + n + '&formsize=' + size; }"
                               "function next() { go(sizes[n % sizes.length]);"
                               "  if (++n < %2) %3 else { go('%4'); document.title = 'Sent'; } }"
                               "next();")
                    .arg(sizes.join(QStringLiteral("','")), QString::number(count),
                         everyMs ? QStringLiteral("setTimeout(next, %1);").arg(everyMs) : QStringLiteral("next();"), last));
            PATIENT_COMPARE(popup->Caption(), captionFor("Sent"));
        }
        PATIENT_COMPARE(popup->frameGeometry().size(), outer);
        // At least two commands must have reached the handler; frame navigations that come quickly
        // may not each reach it.
        QVERIFY(commands >= 2);
        // The sizes asked for, one after the other: the first, each change and the last.
        const int changes = (sizes.size() > 1 ? count : 1) + 1;
        // A direct queue allows one resize; otherwise no more resizes than commands seen or
        // changes asked for, e.g. 61 commands of one size give a bound of 2.
        const int bound = everyMs < 0 ? 1 : std::min(commands, changes);
        QVERIFY2(resizes.count >= 1 && resizes.count <= bound,
                 qPrintable(QStringLiteral("%1 resizes for %2 commands").arg(resizes.count).arg(commands)));
        QCOMPARE(f->boxes.size(), boxes);
        QVERIFY(GuiFixture::requestClose(popup));
        PATIENT_VERIFY(popup.isNull());
    }

    void closeCommands_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("inFrame");
        QTest::addColumn<bool>("closes");
        // For non-empty values the row goes to closeWhileADialogIsOpen instead.
        QTest::addColumn<QString>("dialog");  // the pop-up's dialog open when the page goes there; empty: none
        QTest::addColumn<bool>("byPage");  // the main window's page opens the pop-up with window.open
        QTest::newRow("CLOSE from the page") << QByteArray("/bye.asp?act=CLOSE") << false << true << QString() << false;
        QTest::newRow("CLOSE from a frame") << QByteArray("/bye.asp?act=CLOSE") << true << true << QString() << false;
        // The rows show which addresses close the pop-up: an upper-case CLOSE anywhere in the
        // address does, including inside "ENCLOSED", while lower-case close does not.
        QTest::newRow("lower-case close") << QByteArray("/bye.asp?act=close") << false << false << QString() << false;
        QTest::newRow("lower-case close in a frame") << QByteArray("/bye.asp?act=close") << true << false << QString() << false;
        QTest::newRow("ENCLOSED") << QByteArray("/ENCLOSED.asp") << false << true << QString() << false;
        QTest::newRow("CLOSE and formsize") << QByteArray("/bye.asp?CLOSE&formsize=800|600") << false << true << QString() << false;
        QTest::newRow("CLOSE while the save dialog is open") << QByteArray("/bye.asp?act=CLOSE") << false << true << "save" << false;
        QTest::newRow("CLOSE while the print dialog is open") << QByteArray("/bye.asp?act=CLOSE") << false << true << "print" << false;
        QTest::newRow("CLOSE while the sign-in prompt is open") << QByteArray("/bye.asp?act=CLOSE") << false << true << "sign-in" << false;
        QTest::newRow("CLOSE while the file chooser is open") << QByteArray("/bye.asp?act=CLOSE") << false << true << "file" << false;
        // Not an address: the pop-up's page runs it once loaded.
        QTest::newRow("window.close() of a pop-up its page opened") << QByteArray("window.close()") << false << true << QString() << true;
    }

    void closeCommands()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, inFrame);
        QFETCH(bool, closes);
        QFETCH(QString, dialog);
        QFETCH(bool, byPage);
        // Dialog rows need their own pages and a signed-in main window, so they take a separate
        // path.
        if (!dialog.isEmpty()) {
            closeWhileADialogIsOpen(dialog, target);
            return;
        }
        // An address is followed from a zero-delay timer after parsing; a script target runs once
        // the page has loaded.
        const QByteArray go = target.startsWith('/')
                                  ? "<script>setTimeout(function () { location.href = '" + target + "'; }, 0)</script>"
                                  : "<script>addEventListener('load', function () { " + target + "; })</script>";
        f->server.page("/frame.html", Page("Frame", go));
        // In frame rows the frame carries the navigation, and the pop-up's own page stays
        // "Commands".
        f->server.page("/commands", inFrame ? Page("Commands", "<iframe src='/frame.html'></iframe>") : Page("Commands", go));
        f->server.page("/bye.asp", Page("Bye"));
        f->server.page("/ENCLOSED.asp", Page("Bye"));

        TFormMain* main = nullptr;
        QPointer<Tfm_ie> popup;
        // Only the page-opened row signs in; the other rows start from a bare pop-up and have no
        // main window.
        if (byPage) {
            f->server.page("/opener", Page("Opener", "<script>window.open('/commands')</script>"));
            main = ClientFixture::SignIn(*f);
            QVERIFY(main);
            main->IE1->Navigate(url("/opener"));
            PATIENT_COMPARE(popups().size(), 1);
            popup = popups().first();
        } else {
            popup = newPopup();
            popup->ie->Navigate(url("/commands"));
        }
        if (closes) {
            // Once "/commands" has been served, the pop-up must be deleted, and an address command
            // must never reach the server.
            QVERIFY(f->server.waitForRequest("/commands", GuiFixture::kPatienceMs));
            PATIENT_VERIFY(popup.isNull());
            if (target.startsWith('/'))
                QVERIFY(f->server.requestsTo(QUrl(QString::fromLatin1(target)).path().toLatin1()).isEmpty());
        } else {
            // A command that does not close the pop-up is followed like any other address and is
            // served.
            QVERIFY(f->server.waitForRequest(target, GuiFixture::kPatienceMs));
            // Only a top-level navigation changes the caption; a frame's navigation leaves it as
            // "Commands".
            if (!inFrame)
                PATIENT_COMPARE(popup->Caption(), captionFor("Bye"));
            PATIENT_COMPARE(popup->StatusBar1->PanelText(0), QStringLiteral("Done"));
            QVERIFY(popup);
            QVERIFY(popup->isVisible());
        }
        QVERIFY(f->boxes.isEmpty());
        if (main) {
            // The main window stays and still loads pages.
            main->IE1->Navigate(url("/popup.html"));
            PATIENT_COMPARE(main->Caption(), captionFor("Popup"));
            QVERIFY(main->isVisible());
        }
    }

    // The pop-up's page opens a dialog of its browser and, while it is open, goes to target: the
    // pop-up goes, the dialog with it as if cancelled, and the program and its other windows go on.
    void closeWhileADialogIsOpen(const QString& dialog, const QByteArray& target)
    {
        f->server.route("/export", [](const TestHttpServer::Request&) {
            TestHttpServer::Response r;
            r.contentType = "application/octet-stream";
            // An attachment response to a navigation, which is expected to bring up the save
            // dialog.
            r.body = QByteArray(200000, 'x');
            r.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"waybills.csv\"")));
            return r;
        });
        f->server.route("/secret", [](const TestHttpServer::Request&) {
            TestHttpServer::Response r;
            // A 401 with a Basic challenge, which is expected to bring up the sign-in prompt.
            r.status = 401;
            r.body = Page("Denied");
            r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"Waybills\"")));
            return r;
        });
        f->server.page("/upload", Page("Uploaded"));
        f->server.page("/bye.asp", Page("Bye"));
        const auto onLoad = [](const QByteArray& script) {
            return "<script>addEventListener('load', function () { " + script + " })</script>";
        };
        // One trigger per dialog kind: navigations for save and sign-in, window.print for print,
        // and a file input that submits its form once a file is chosen.
        const QMap<QString, QByteArray> openers = {
            {QStringLiteral("save"), onLoad("location.href = '/export';")},
            {QStringLiteral("print"), onLoad("window.print();")},
            {QStringLiteral("sign-in"), onLoad("location.href = '/secret';")},
            {QStringLiteral("file"), "<form method='post' enctype='multipart/form-data' action='/upload'>"
                                     "<input type='file' name='waybills' onchange='this.form.submit()'"
                                     " style='position:absolute;left:0;top:0;width:400px;height:300px'></form>"},
        };
        f->server.page("/dialog", Page("Dialog", openers.value(dialog)));
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        PATIENT_COMPARE(main->Caption(), captionFor("System"));

        QPointer<Tfm_ie> popup = newPopup();
        QPointer<QWidget> shown;
        QString shownKind;
        // Runs once a modal QDialog appears: it notes which kind of dialog it is and then sends
        // the pop-up's page to `target` while the dialog is still open.
        GuiFixture::when([] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()) != nullptr; }, [&] {
            shown = QApplication::activeModalWidget();
            if (auto* files = qobject_cast<QFileDialog*>(shown.data()))
                shownKind = files->acceptMode() == QFileDialog::AcceptSave ? QStringLiteral("save") : QStringLiteral("file");
            else if (qobject_cast<QPrintDialog*>(shown.data()))
                shownKind = QStringLiteral("print");
            else if (shown->windowTitle() == QStringLiteral("需要登录"))
                shownKind = QStringLiteral("sign-in");
            if (popup)
                popup->ie->page()->runJavaScript(QStringLiteral("location.href = '%1'").arg(QString::fromLatin1(target)));
        });
        popup->ie->Navigate(url("/dialog"));
        // A file chooser opens only for a user's click, and the page ignores clicks until it has
        // been drawn, so the test keeps clicking until the chooser shows or the pop-up goes.
        if (dialog == QLatin1String("file")) {
            // The chooser opens only for a click of the user's; the page takes clicks once drawn.
            PATIENT_COMPARE(popup->Caption(), captionFor("Dialog"));
            PATIENT_VERIFY(popup->ie->focusProxy());
            for (int x = 100; x < 150 && popup && !shown; ++x) {
                GuiFixture::click(popup->ie->focusProxy(), Qt::LeftButton, QPoint(x, 100));
                if (QTest::qWaitFor([&] { return !popup || shown; }, 500))
                    break;
            }
        }
        // The pop-up and its dialog both go, no modal widget is left, and the CLOSE address is
        // never served.
        PATIENT_VERIFY(popup.isNull());
        QCOMPARE(shownKind, dialog);
        QVERIFY(shown.isNull());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(f->server.requestsTo("/bye.asp").isEmpty());

        // As if cancelled: nothing saved, printed, sent or chosen.
        QVERIFY(DownloadManager::Instance()->Downloads().isEmpty());
        QStringList written;
        // Looks anywhere under the fixture's directory for the export's name and for print output,
        // since any of these would mean the dialog was accepted.
        for (QDirIterator it(f->dir.path(), {QStringLiteral("waybills.csv"), QStringLiteral("*.pdf"), QStringLiteral("*.ps")},
                             QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();)
            written.append(it.next());
        QCOMPARE(written, QStringList());
        // No request to the protected page may carry credentials, since the prompt was never
        // answered.
        for (const TestHttpServer::Request& request : f->server.requestsTo("/secret"))
            QVERIFY(!request.headers.contains("authorization"));
        QVERIFY(f->server.requestsTo("/upload").isEmpty());
        // On failure the first box's text is shown, which names the error that was raised.
        QVERIFY2(f->boxes.isEmpty(), f->boxes.isEmpty() ? "" : qPrintable(f->boxes[0].text));

        // The main window must still load pages after the pop-up and its dialog have gone.
        main->IE1->Navigate(url("/popup.html"));
        PATIENT_COMPARE(main->Caption(), captionFor("Popup"));
        QVERIFY(main->isVisible());
    }

    void navigationErrorsAreReported_data()
    {
        QTest::addColumn<QByteArray>("page");  // served at /errors; empty: navigate to the failing address itself
        QTest::addColumn<QString>("failing");
        {
            TestHttpServer closed;
            QTest::newRow("connection refused") << QByteArray() << closed.base() + QStringLiteral("/nothing.asp");
        }
        QTest::newRow("not found") << QByteArray() << QStringLiteral("/missing.asp");
        {
            TestHttpServer closed;
            const QString dead = closed.base() + QStringLiteral("/frame.asp");
            QTest::newRow("frame refused") << Page("Errors", "<iframe src='" + dead.toLatin1() + "'></iframe>") << dead;
            QTest::newRow("frame among frames")
                << Page("Errors", "<iframe src='/popup.html'></iframe><iframe src='" + dead.toLatin1()
                                      + "'></iframe><iframe src='/popup.html?2'></iframe>")
                << dead;
            // The failing frame first loads a document of its own and only then navigates to the
            // dead address by script.
            QTest::newRow("frame navigated later")
                << Page("Errors", "<iframe src='/popup.html'></iframe><iframe srcdoc='<script>location.href=\"" + dead.toLatin1()
                                      + "\"</script>'></iframe>")
                << dead;
        }
    }

    void navigationErrorsAreReported()
    {
        QFETCH(QByteArray, page);
        QFETCH(QString, failing);
        // A relative failing address is joined with the server's base; the box must name the full
        // address.
        const QString address = failing.startsWith(QLatin1Char('/')) ? url(failing.toLatin1()) : failing;
        QPointer<Tfm_ie> popup = newPopup();
        if (page.isEmpty()) {
            popup->ie->Navigate(address);
        } else {
            f->server.page("/errors", page);
            popup->ie->Navigate(url("/errors"));
        }
        // Exactly one box for the failure. The count is checked again after the status reads
        // "Done", so a second box raised late also fails the test.
        PATIENT_COMPARE(f->boxes.size(), 1);
        PATIENT_COMPARE(popup->StatusBar1->PanelText(0), QStringLiteral("Done"));
        QCOMPARE(f->boxes.size(), 1);
        // The box names the failing address after "WEB Error on ", with the application title as
        // caption and a plain OK button.
        QCOMPARE(f->boxes[0].text, QStringLiteral("WEB Error on ") + address);
        QCOMPARE(f->boxes[0].caption, Application->Title);
        QCOMPARE(f->boxes[0].flags, unsigned(MB_OK));
        QVERIFY(popup);
        QVERIFY(popup->isVisible());
    }

    void anotherWindowLoadsWhileABoxIsOpen_data()
    {
        QTest::addColumn<QString>("address");  // where the first pop-up goes to raise its box
        {
            TestHttpServer closed;
            QTest::newRow("navigation error") << closed.base() + QStringLiteral("/nothing.asp");
        }
        QTest::newRow("form size conversion error") << QStringLiteral("/sized?formsize=wide|600");
    }

    // A message box is modal for input only: while it waits for the user, the pages of the
    // other windows still load.
    void anotherWindowLoadsWhileABoxIsOpen()
    {
        QFETCH(QString, address);
        f->server.page("/start", Page("Start"));
        f->server.page("/sized", Page("Sized"));
        f->server.page("/other", Page("Other"));
        QPointer<Tfm_ie> first = newPopup();
        QPointer<Tfm_ie> second = newPopup();
        first->ie->Navigate(url("/start"));
        second->ie->Navigate(url("/start"));
        PATIENT_COMPARE(first->Caption(), captionFor("Start"));
        PATIENT_COMPARE(second->Caption(), captionFor("Start"));

        bool loadedWhileOpen = false;
        // The fixture keeps the next box open until this returns true, and the result records
        // whether the second window loaded meanwhile.
        f->holdNextBoxUntil = [&] {
            loadedWhileOpen = second && second->Caption() == captionFor("Other");
            return loadedWhileOpen;
        };
        // As soon as the box is open, the second window starts its navigation.
        GuiFixture::when([this] { return f->boxOpen(); }, [&] { second->ie->Navigate(url("/other")); });
        // The first window goes to a dead address or to a bad form size, and either one raises the
        // box.
        first->ie->page()->runJavaScript(QStringLiteral("location.href = '%1'").arg(address));
        PATIENT_COMPARE(f->boxes.size(), 1);
        PATIENT_VERIFY(!f->boxOpen());
        QVERIFY(loadedWhileOpen);
        PATIENT_COMPARE(second->Caption(), captionFor("Other"));
        QVERIFY(first);
    }

    void pageMessagesCannotPassForFrameFailures()
    {
        // A page writing what a failure report could look like, from the page and from a frame.
        const QByteArray fake = "<script>console.log(' frame-failed http://127.0.0.1:1/x');"
                                "console.log('frame-failed http://127.0.0.1:1/x')</script>";
        f->server.page("/fake", Page("Fake", fake));
        f->server.page("/faker", Page("Faker", fake + "<iframe src='/fake'></iframe>"));
        auto* popup = newPopup();
        popup->ie->Navigate(url("/faker"));
        PATIENT_COMPARE(popup->Caption(), captionFor("Faker"));
        PATIENT_COMPARE(popup->StatusBar1->PanelText(0), QStringLiteral("Done"));
        QVERIFY(f->server.waitForRequest("/fake", GuiFixture::kPatienceMs));
        // A further navigation gives a late box time to appear before boxes is checked.
        popup->ie->Navigate(url("/popup.html"));
        PATIENT_COMPARE(popup->Caption(), captionFor("Popup"));
        QVERIFY(f->boxes.isEmpty());
    }

    void rightClicksOnPagesAreSwallowed_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("main window") << "main";
        QTest::newRow("login window") << "login";
        QTest::newRow("pop-up") << "popup";
    }

    void rightClicksOnPagesAreSwallowed()
    {
        QFETCH(QString, window);
        TCppWebBrowser* view = nullptr;
        QWidget* outside = nullptr;  // a part of the window beside the browser
        TForm* form = nullptr;
        if (window == QLatin1String("main")) {
            TFormMain* main = ClientFixture::SignIn(*f);
            QVERIFY(main);
            view = main->IE1, outside = main->StatusBar1, form = main;
        } else if (window == QLatin1String("login")) {
            Tfm_login* login = shownLogin();
            PATIENT_VERIFY(login->Button1->isEnabled());
            view = login->IE1, outside = login->Panel1, form = login;
        } else {
            Tfm_ie* popup = newPopup();
            view = popup->ie, outside = popup->StatusBar1, form = popup;
        }
        view->Navigate(url("/probe"));
        PATIENT_COMPARE(form->Caption(), captionFor("Probe"));
        PATIENT_VERIFY(view->focusProxy());

        QVERIFY(focusPage(view));

        // Right presses are counted on the page's widget and beside it, so the test sees where
        // they arrived.
        InputCounter onPage(view->focusProxy(), QEvent::MouseButtonPress, Qt::RightButton);
        InputCounter beside(outside, QEvent::MouseButtonPress, Qt::RightButton);
        // Right click and right double click on the page, right click beside it, then a left click
        // at x=300 whose report marks the end of the sequence.
        GuiFixture::click(view->focusProxy(), Qt::RightButton, QPoint(200, 250));
        GuiFixture::doubleClick(view->focusProxy(), Qt::RightButton, QPoint(200, 250));
        GuiFixture::click(outside, Qt::RightButton, QPoint(5, 5));
        GuiFixture::click(view->focusProxy(), Qt::LeftButton, QPoint(300, 250));
        const QStringList log = waitForReport(QStringLiteral("m0x300"));
        QVERIFY(!log.isEmpty());
        // Every entry the page logged must be a left press, so no right press ("m2...") and no
        // "ctx" reached the page.
        for (const QString& entry : log)
            QVERIFY2(entry.startsWith(QLatin1String("m0x")), qPrintable(log.join(QLatin1Char(','))));
        QCOMPARE(onPage.count, 0);
        // Right clicks beside the browser are delivered as usual: exactly one arrived.
        QCOMPARE(beside.count, 1);
    }

    void ctrlNIsSwallowedOnPages()
    {
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/probe"));
        PATIENT_COMPARE(popup->Caption(), captionFor("Probe"));
        QVERIFY(focusPage(popup->ie));
        QWidget* page = popup->ie->focusProxy();
        // Ctrl+N and Ctrl+Shift+N would both be logged as "k78c", since both have ctrlKey set;
        // plain N follows as the end marker.
        GuiFixture::key(page, Qt::Key_N, Qt::ControlModifier);
        GuiFixture::key(page, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        GuiFixture::key(page, Qt::Key_N);
        const QStringList log = waitForReport(QStringLiteral("k78"));
        QVERIFY2(log.contains(QStringLiteral("k17c")), qPrintable(log.join(QLatin1Char(','))));  // Ctrl itself passes
        QVERIFY2(!log.contains(QStringLiteral("k78c")), qPrintable(log.join(QLatin1Char(','))));
        // Plain N must arrive exactly once.
        QCOMPARE(log.count(QStringLiteral("k78")), 1);
    }

    void ctrlNIsSwallowedInThePasswordBox()
    {
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        Tfm_login* login = shownLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        GuiFixture::click(login->Edit1);
        // Counting starts after the click that focuses the box, so only the presses below are
        // counted.
        InputCounter presses(login->Edit1, QEvent::KeyPress, Qt::Key_N);
        GuiFixture::key(login->Edit1, Qt::Key_N, Qt::ControlModifier);
        GuiFixture::key(login->Edit1, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(presses.count, 0);
        GuiFixture::key(login->Edit1, Qt::Key_N);
        QCOMPARE(presses.count, 1);
        // Only plain N got through, and it typed a lower-case "n".
        QCOMPARE(login->Edit1->text(), QStringLiteral("n"));
    }

    void enterSubmitsAWebFormOnce_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("main window") << "main";
        QTest::newRow("pop-up") << "popup";
    }

    void enterSubmitsAWebFormOnce()
    {
        QFETCH(QString, window);
        // Main window, login window and pop-up are all open, so an Enter that reached the wrong
        // window would show in the login's ModalResult or in the submits.
        TFormMain* main = ClientFixture::SignIn(*f);
        QVERIFY(main);
        Tfm_login* login = shownLogin();
        PATIENT_VERIFY(login->Button1->isEnabled());
        Tfm_ie* popup = newPopup();
        popup->ie->Navigate(url("/popup.html"));
        PATIENT_COMPARE(popup->Caption(), captionFor("Popup"));

        TCppWebBrowser* view = window == QLatin1String("main") ? main->IE1 : popup->ie;
        view->Navigate(url("/probe"));
        PATIENT_COMPARE(view->window()->windowTitle(), captionFor("Probe"));
        QVERIFY(focusPage(view));
        QWidget* page = view->focusProxy();
        // Inside the text field, which spans 300x40 from the page's top-left.
        GuiFixture::click(page, Qt::LeftButton, QPoint(20, 20));  // into the text field
        GuiFixture::key(page, Qt::Key_A);
        GuiFixture::key(page, Qt::Key_Return);
        // Z is pressed last, and its keydown report ("k90") ends the wait.
        GuiFixture::key(page, Qt::Key_Z);
        const QStringList log = waitForReport(QStringLiteral("k90"));
        // One Enter keydown and one submit event reached the page, and the server got a single GET
        // with the typed "a".
        QCOMPARE(log.count(QStringLiteral("k13")), 1);
        QCOMPARE(log.count(QStringLiteral("s")), 1);
        PATIENT_COMPARE(f->server.requestsTo("/submit").size(), 1);
        QCOMPARE(f->server.requestsTo("/submit").first().target, QByteArray("/submit?q=a"));
        QVERIFY(login->isVisible());
        // The login window neither closed nor got a result from that Enter.
        QCOMPARE(login->ModalResult(), int(mrNone));
        QVERIFY(f->boxes.isEmpty());
    }

    void statusBarShowsWaitingThenDone()
    {
        Tfm_ie* popup = newPopup();
        // Empty before the pop-up's first navigation.
        QCOMPARE(popup->StatusBar1->PanelText(0), QString());
        QStringList texts;
        QList<int> barsLeft;
        const auto show = popup->ie->OnProgressChange;
        // The client's handler is kept and called first, so each entry records the panel text the
        // client just set.
        popup->ie->OnProgressChange = [&, show](int progress, int progressMax) {
            show(progress, progressMax);
            texts.append(popup->StatusBar1->PanelText(0));
            // the bar lives only during the event
            barsLeft.append(popup->StatusBar1->findChildren<QProgressBar*>().size());
        };
        popup->ie->Navigate(url("/popup.html"));
        PATIENT_COMPARE(popup->Caption(), captionFor("Popup"));
        PATIENT_VERIFY(!texts.isEmpty() && texts.last() == QStringLiteral("Done"));
        // Starts with "Waiting..." and ends with a single "Done".
        QCOMPARE(texts.first(), QStringLiteral("Waiting..."));
        QCOMPARE(texts.count(QStringLiteral("Done")), 1);
        // Zero progress bars after every event: one zero per recorded text.
        QCOMPARE(barsLeft, QList<int>(texts.size(), 0));
        // The form's panel rectangle must match the status bar's third panel.
        QCOMPARE(popup->PanelRect(), popup->StatusBar1->PanelRect(2));
    }

    void loginBlockProgress_data()
    {
        QTest::addColumn<QList<LabelStep>>("steps");
        // Expected values fit Tag = progress*50/progressMax + 1: 20 of 100 gives 11, a repeat adds
        // none, and 24 of 100 gives 13.
        QTest::newRow("10, 10, 12 after a reset")
            << QList<LabelStep>{Reset(0, 0, false), Progress(20, 100, 11, 11, false), Progress(20, 100, 11, 11, false),
                                Progress(24, 100, 13, 13, false)};
        QTest::newRow("full load") << QList<LabelStep>{Reset(0, 0, false), Progress(100, 100, 51, 51, false)};
        // A progress of -1 shows "Complete." and hides the label.
        QTest::newRow("finished")
            << QList<LabelStep>{Reset(0, 0, false), Progress(30, 100, 16, 16, false), Progress(-1, 0, -1, -1, true)};
        // After progressMax 0 the label stays hidden until a navigation; it stays hidden at reset
        // too, and shows 2 blocks again at 2 of 100.
        QTest::newRow("frozen until the next navigation")
            << QList<LabelStep>{Reset(0, 0, false), Progress(100, 0, -1, -1, true), Progress(100, 100, -1, -1, true),
                                Progress(1, 0, -1, -1, true), Reset(0, 0, true), Progress(2, 100, 2, 2, false)};
        // The first two rows keep 0 blocks; with both sides negative, -100 of -100 gives the same
        // 51 as a full load.
        QTest::newRow("negative ignored")
            << QList<LabelStep>{Reset(0, 0, false), Progress(-10, 100, 0, 0, false), Progress(10, -100, 0, 0, false),
                                Progress(-100, -100, 51, 51, false)};
        QTest::newRow("progress 0") << QList<LabelStep>{Reset(0, 0, false), Progress(0, 100, 0, 0, false)};
        // Before any reset the label already holds 50 blocks with Tag 0, so reaching Tag 51 leaves
        // 101 blocks.
        QTest::newRow("before any navigation") << QList<LabelStep>{Progress(100, 100, 101, 51, false)};
        // 2000000000 of 2000000000 must give 51, like a full load.
        QTest::newRow("large values")
            << QList<LabelStep>{Reset(0, 0, false), Progress(2000000000, 2000000000, 51, 51, false)};
    }

    void loginBlockProgress()
    {
        QFETCH(QList<LabelStep>, steps);
        // Owned here and never shown; only the handlers and the label are exercised.
        auto login = std::make_unique<Tfm_login>(nullptr);
        // A new login form starts with 50 full-block characters (U+2588) and Tag 0.
        QCOMPARE(login->status->text(), QString(50, QChar(0x2588)));
        QCOMPARE(login->status->Tag, 0);
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const LabelStep& step = steps[i];
            if (step.reset) {
                bool cancel = false;
                // A reset is the navigation handler called directly, which must not cancel the
                // navigation.
                login->IE1BeforeNavigate2(url("/popup.html"), cancel);
                QVERIFY(!cancel);
            } else {
                login->IE1ProgressChange(step.progress, step.progressMax);
            }
            // A negative block count stands for the text "Complete."; otherwise the label must
            // hold exactly that many full blocks.
            const QString expected = step.blocks < 0 ? QStringLiteral("Complete.") : QString(step.blocks, QChar(0x2588));
            QVERIFY2(login->status->text() == expected, qPrintable(QStringLiteral("step %1: %2").arg(i).arg(login->status->text())));
            QVERIFY2(login->status->Tag == step.tag, qPrintable(QStringLiteral("step %1: Tag %2").arg(i).arg(login->status->Tag)));
            QVERIFY2(login->status->isHidden() == step.hidden, qPrintable(QStringLiteral("step %1: visibility").arg(i)));
        }
    }

    void waitingDialogTicks()
    {
        fm_waitingmsg = new Tfm_waitingmsg(nullptr);
        Tfm_waitingmsg* dialog = fm_waitingmsg;
        dialog->Timer1->stop();  // the ticks come from the test
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Checked right after construction: shown, on top, 307x169 and titled with the product
        // name.
        QCOMPARE(dialog->size(), QSize(307, 169));
        QCOMPARE(dialog->Caption(), product::kApplicationTitle);
        QCOMPARE(dialog->ProgressBar1->value(), 0);
        // Expected bar value after each tick: 10, 10, 100, and the same again, so ticks 3 and 6
        // are at 100.
        const QList<int> positions = {10, 10, 100, 10, 10, 100, 10};
        for (qsizetype tick = 0; tick < positions.size(); ++tick) {
            dialog->Timer1Timer();
            // Timer1Tag counts the ticks: 1 after the first call.
            QCOMPARE(dialog->Timer1Tag, int(tick + 1));
            QCOMPARE(dialog->ProgressBar1->value(), positions[tick]);
            QCOMPARE(dialog->ProgressBar1->maximum(), 100);
        }
    }

    void waitingDialogClosedByTheUser()
    {
        fm_waitingmsg = new Tfm_waitingmsg(nullptr);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        QVERIFY(GuiFixture::requestClose(dialog));  // the user presses the dialog's close box
        PATIENT_VERIFY(dialog.isNull());
        // Closing by the user also clears the global pointer, so nothing is left dangling.
        QCOMPARE(fm_waitingmsg, nullptr);
    }

    void waitingDialogDestroyed()
    {
        fm_waitingmsg = new Tfm_waitingmsg(nullptr);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        // Deletes the dialog and clears the global at once, with no event loop turn needed.
        DestroyWaitingDialog();
        QVERIFY(dialog.isNull());
        QCOMPARE(fm_waitingmsg, nullptr);
        DestroyWaitingDialog();  // nothing left to destroy
        QCOMPARE(fm_waitingmsg, nullptr);
    }

    void signInDestroysAnOpenWaitingDialog()
    {
        fm_waitingmsg = new Tfm_waitingmsg(nullptr);
        QPointer<Tfm_waitingmsg> dialog = fm_waitingmsg;
        // A main window built directly, not through ClientFixture::SignIn, so its own sign-in
        // runs.
        auto* main = new TFormMain();
        bool dialogGoneAtSystemPage = false;
        // Replaces the handler with one that only records whether the dialog was already gone when
        // the main window headed for the system page.
        main->IE1->OnBeforeNavigate2 = [&](const QString& address, bool&) {
            if (address.endsWith(QLatin1String("/brevmontvip/system/")))
                dialogGoneAtSystemPage = dialog.isNull() && fm_waitingmsg == nullptr;
        };
        // Registered as the application's main form and as the FormMain global before it is shown.
        Application->SetMainForm(main);
        FormMain = main;
        // Once the login window's button is enabled, the password is typed and Enter is pressed,
        // as a user would.
        GuiFixture::when([] { return fm_login && fm_login->Button1->isEnabled(); }, [] {
            GuiFixture::click(fm_login->Edit1);
            fm_login->Edit1->setText(QString::fromLatin1(kPassword));
            GuiFixture::key(fm_login->Edit1, Qt::Key_Return);
        });
        // The sign-in is expected to finish within this call, since fm_login is already null right
        // after it.
        main->showMaximized();
        QCOMPARE(fm_login, nullptr);
        QVERIFY(f->server.waitForRequest("/brevmontvip/system/", GuiFixture::kPatienceMs));
        QVERIFY(dialogGoneAtSystemPage);
        QCOMPARE(fm_waitingmsg, nullptr);
        QVERIFY(dialog.isNull());
    }
};

// Creates the application and runs every private slot; the .moc include after it is needed because
// the Q_OBJECT class is declared in this source.
QTEST_MAIN(BrowserWindowsTest)
#include "browser_windows_test.moc"
