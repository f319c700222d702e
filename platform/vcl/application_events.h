#pragma once

#include <QObject>
#include <functional>

class QEvent;

// Window message numbers and virtual-key codes that the filters test.
enum : int {
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_RBUTTONDBLCLK = 0x0206,
    WM_CONTEXTMENU = 0x007B,
    VK_RETURN = 13,
    VK_N = 0x4E,
};

// One input event as the filters see it: the target widget, the message and key code, and
// whether Ctrl was down.
struct TMessage {
    QObject* hwnd = nullptr;
    int message = 0;
    int wParam = 0;
    bool ctrlDown = false;
    // Set by a filter that delivers the message straight to its target: no later filter runs and
    // the message reaches its target once.
    bool dispatched = false;
};

// Application events: every existing component's OnMessage runs, in creation order and with one
// shared Handled flag, for each mouse and key event before it reaches its target widget.
class TApplicationEvents : public QObject {
    Q_OBJECT
public:
    explicit TApplicationEvents(QObject* owner);
    ~TApplicationEvents() override;

    std::function<void(TMessage& message, bool& handled)> OnMessage;

    // Runs all filters on one event; true when the event is swallowed. Exposed for tests.
    static bool Filter(QObject* receiver, QEvent* event);
};
