/*
 * Checks os::FindTopLevelWindowByTitle on a live X display. It covers Qt windows of this process,
 * hidden and destroyed windows, and raw windows made through a second xcb connection with title
 * properties set by hand. Some of these are never mapped and one sits inside a frame window.
 * Matching must be case-insensitive but whole-title, and a missing or unreachable display must
 * yield false. cleanup makes sure no window with the searched title survives into the next test.
 */
#include "os/window_search.h"

#include <QWidget>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstring>
#include <memory>

// Windows of another kind than Qt's: made directly on the X display, as another program would.
class RawWindows {
public:
    // Connects to the display named by DISPLAY; a failure raises no exception but leaves the
    // connection in an error state that isValid reports.
    RawWindows() : FConnection(xcb_connect(nullptr, nullptr)) {}
    ~RawWindows()
    {
        // Create prepends, so windows are destroyed newest first and children go before their
        // parents; destroying a parent first would also destroy its child and make the child's own
        // destroy refer to a gone window.
        for (xcb_window_t window : FWindows)
            xcb_destroy_window(FConnection, window);
        // Flushed so the destroy requests reach the server before the connection closes.
        xcb_flush(FConnection);
        xcb_disconnect(FConnection);
    }
    bool isValid() const { return !xcb_connection_has_error(FConnection); }

    xcb_window_t Create(xcb_window_t parent)
    {
        // The first screen's root, used as the parent when none is given.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data;
        const xcb_window_t window = xcb_generate_id(FConnection);
        // A parent of 0 means the root, which makes the window top-level; it is 100x50 at 0,0, has
        // no attributes and is never mapped here.
        xcb_create_window(FConnection, XCB_COPY_FROM_PARENT, window, parent ? parent : screen->root, 0, 0, 100, 50,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        FWindows.prepend(window);
        return window;
    }
    void SetProperty(xcb_window_t window, const char* property, const char* type, const QByteArray& value)
    {
        // Format 8 stores the value as bytes, with its byte length as the element count.
        xcb_change_property(FConnection, XCB_PROP_MODE_REPLACE, window, Atom(property), Atom(type), 8,
                            static_cast<uint32_t>(value.size()), value.constData());
    }
    // Waits until the server has carried out every request.
    void Sync() { free(xcb_get_input_focus_reply(FConnection, xcb_get_input_focus(FConnection), nullptr)); }

private:
    // Interns the name with only_if_exists 0, so the atom is created if needed; XCB_ATOM_NONE
    // comes back if no reply arrives.
    xcb_atom_t Atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
            xcb_intern_atom_reply(FConnection, xcb_intern_atom(FConnection, 0, std::strlen(name), name), nullptr), &free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* FConnection;
    QList<xcb_window_t> FWindows;
};

class WindowSearchTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        // No window of one test may be seen by the next. Qt sends the destruction of a hidden
        // window only with its next requests; sync sends and waits for them.
        QGuiApplication::sync();
        // Every test uses this title, so finding it here means some window outlived its test.
        QVERIFY(!os::FindTopLevelWindowByTitle(QStringLiteral("VIP客户服务系统")));
    }

    void findsAWindowWithTheTitleIgnoringCase_data()
    {
        QTest::addColumn<QString>("windowTitle");
        QTest::addColumn<QString>("searched");
        QTest::addColumn<bool>("found");
        // Case is ignored in either direction, but the title must match whole: a longer title with
        // a prefix or a suffix, or a shorter one, is not found.
        QTest::newRow("same") << "VIP客户服务系统" << "VIP客户服务系统" << true;
        QTest::newRow("small letters in window") << "vip客户服务系统" << "VIP客户服务系统" << true;
        QTest::newRow("small letters searched") << "VIP客户服务系统" << "vip客户服务系统" << true;
        QTest::newRow("client's application title") << "QelvoVIP客户服务系统" << "VIP客户服务系统" << false;
        QTest::newRow("client's browser caption") << "VIP客户服务系统 V 1.0.7.0" << "VIP客户服务系统" << false;
        QTest::newRow("prefix of the title") << "VIP客户服务" << "VIP客户服务系统" << false;
    }
    void findsAWindowWithTheTitleIgnoringCase()
    {
        QFETCH(QString, windowTitle);
        QFETCH(QString, searched);
        QFETCH(bool, found);
        QWidget window;
        window.setWindowTitle(windowTitle);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(os::FindTopLevelWindowByTitle(searched), found);
        // The window's own title is always found, which shows the search does see windows in the
        // rows expected to fail.
        QVERIFY(os::FindTopLevelWindowByTitle(windowTitle));
    }

    void findsAHiddenWindowUntilItIsDestroyed()
    {
        auto window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("VIP客户服务系统"));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->hide();
        // Waits until the window is no longer exposed, so the search really looks at a hidden
        // window.
        QTRY_VERIFY(!window->windowHandle()->isExposed());
        QVERIFY(os::FindTopLevelWindowByTitle(QStringLiteral("VIP客户服务系统")));
        window.reset();
        // Without the sync the destruction might not yet have reached the server.
        QGuiApplication::sync();
        QVERIFY(!os::FindTopLevelWindowByTitle(QStringLiteral("VIP客户服务系统")));
    }

    void findsWindowsOfOtherProgramsWithEitherTitleProperty_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("searched");
        QTest::newRow("_NET_WM_NAME") << QByteArray("_NET_WM_NAME") << QByteArray("UTF8_STRING")
                                      << QStringLiteral("VIP客户服务系统").toUtf8() << QStringLiteral("VIP客户服务系统");
        QTest::newRow("WM_NAME in UTF-8") << QByteArray("WM_NAME") << QByteArray("UTF8_STRING")
                                          << QStringLiteral("vip客户服务系统").toUtf8() << QStringLiteral("VIP客户服务系统");
        // STRING is read as Latin-1, and case folding must reach its non-ASCII letter for the
        // upper-case search to match.
        QTest::newRow("WM_NAME in Latin-1") << QByteArray("WM_NAME") << QByteArray("STRING")
                                            << QByteArray("Caf\xe9 Window") << QStringLiteral("CAFÉ WINDOW");
    }
    void findsWindowsOfOtherProgramsWithEitherTitleProperty()
    {
        QFETCH(QByteArray, property);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, value);
        QFETCH(QString, searched);
        RawWindows raw;
        QVERIFY(raw.isValid());
        const xcb_window_t window = raw.Create(0); // never mapped
        raw.SetProperty(window, property.constData(), type.constData(), value);
        // A round trip, so the property is set on the server before the search queries it.
        raw.Sync();
        // A window that was never mapped still counts for the search.
        QVERIFY(os::FindTopLevelWindowByTitle(searched));
    }

    void findsAWindowInsideAWindowManagersFrame()
    {
        RawWindows raw;
        QVERIFY(raw.isValid());
        const xcb_window_t frame = raw.Create(0);
        // The title is on the child of a top-level window, as when a window manager's frame holds
        // a client, so the search must look one level down.
        const xcb_window_t client = raw.Create(frame);
        raw.SetProperty(client, "_NET_WM_NAME", "UTF8_STRING", QStringLiteral("VIP客户服务系统").toUtf8());
        raw.Sync();
        QVERIFY(os::FindTopLevelWindowByTitle(QStringLiteral("VIP客户服务系统")));
    }

    void findsNothingWithoutADisplay_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::newRow("no display") << QByteArray();
        // A display number no server is expected to use, so the connection fails.
        QTest::newRow("display that does not exist") << QByteArray(":65000");
    }
    void findsNothingWithoutADisplay()
    {
        QFETCH(QByteArray, display);
        QWidget window;
        window.setWindowTitle(QStringLiteral("VIP客户服务系统"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QByteArray previous = qgetenv("DISPLAY");
        if (display.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        // The Qt window with the title exists, so a false result can come only from the missing
        // display.
        const bool found = os::FindTopLevelWindowByTitle(QStringLiteral("VIP客户服务系统"));
        // Restored before the check, since a failing QVERIFY returns at once and would leave
        // DISPLAY changed for the next test.
        qputenv("DISPLAY", previous);
        QVERIFY(!found);
    }
};

QTEST_MAIN(WindowSearchTest)
#include "window_search_test.moc"
