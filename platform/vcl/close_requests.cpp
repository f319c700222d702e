/*
 * Watches the X connection for window-close requests that Qt would drop because a modal window
 * other than the target is active, and passes the target window to one stored handler on a later
 * turn of the event loop. The filter is built and installed on the first call to OnBlockedRequest.
 * Without an X11 application no filter exists and handlers are not kept.
 */
#include "vcl/close_requests.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name)
{
    // Waits for the server's reply. Any failure gives XCB_ATOM_NONE, and the reply buffer that xcb
    // allocated is released with free.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

class BlockedCloseFilter : public QAbstractNativeEventFilter {
public:
    explicit BlockedCloseFilter(xcb_connection_t* connection)
        : FProtocols(InternAtom(connection, "WM_PROTOCOLS")), FDeleteWindow(InternAtom(connection, "WM_DELETE_WINDOW"))
    {
    }

    std::function<void(QWidget*)> handler;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (!handler || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The high bit of response_type marks an event sent by another client, as window managers
        // send close requests, so it is masked off before comparing.
        if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        // Only a 32-bit WM_PROTOCOLS message whose first word is WM_DELETE_WINDOW counts; other
        // protocol messages go on untouched.
        if (client->format != 32 || client->type != FProtocols || client->data.data32[0] != FDeleteWindow)
            return false;
        QWidget* window = QWidget::find(WId(client->window));
        const QWidget* modal = QApplication::activeModalWidget();
        // Qt delivers the request itself unless a modal box other than the window blocks it.
        if (!window || !modal || modal->window() == window)
            return false;
        // Decided here, inside the display's event handling; answered from the event loop.
        QTimer::singleShot(0, window, [this, window = QPointer<QWidget>(window)] {
            // By the time the event loop runs this, the window may be deleted or the handler
            // cleared; both are checked again here.
            if (window && handler)
                handler(window);
        });
        // The filter only observes, so Qt still handles the event as it would otherwise.
        return false;
    }

private:
    xcb_atom_t FProtocols;
    xcb_atom_t FDeleteWindow;
};

BlockedCloseFilter* Filter()
{
    // A function-local static, so this runs once; a null result is kept too, and later calls do
    // not retry.
    static BlockedCloseFilter* filter = [] () -> BlockedCloseFilter* {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11)
            return nullptr;  // no X display: the window system delivers close requests its own way
        auto* made = new BlockedCloseFilter(x11->connection());
        qApp->installNativeEventFilter(made);
        return made;
    }();
    return filter;
}
} // namespace

namespace CloseRequests {

void OnBlockedRequest(std::function<void(QWidget* window)> handler)
{
    if (BlockedCloseFilter* filter = Filter())
        filter->handler = std::move(handler);
}

} // namespace CloseRequests
