/*
 * Runs the OnMessage handlers of every live TApplicationEvents component on each widget's
 * right-button, context-menu and key event. The first component installs one application-wide
 * event filter that forwards events to Filter. Translate turns such an event into a TMessage, and
 * the components see it in the order they were created. They share one handled flag, which
 * swallows the event, and a handler that sets dispatched ends the chain.
 */
#include "vcl/application_events.h"

#include "vcl/application.h"

#include <QApplication>
#include <QKeyEvent>
#include <QList>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

namespace {
// Entries are QPointers, so a component destroyed while handlers run reads as null instead of
// dangling.
QList<QPointer<TApplicationEvents>>& Components()
{
    static QList<QPointer<TApplicationEvents>> components;
    return components;
}

class Dispatcher : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override { return TApplicationEvents::Filter(receiver, event); }
};

void InstallDispatcher()
{
    // The filter is made and installed once; parenting it to qApp frees it with the application.
    static Dispatcher* dispatcher = nullptr;
    if (!dispatcher) {
        dispatcher = new Dispatcher;
        dispatcher->setParent(qApp);
        qApp->installEventFilter(dispatcher);
    }
}

int VirtualKey(int key)
{
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return VK_RETURN;
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return key;  // Qt's letter keys carry the same codes as the virtual keys
    // Other keys keep only the low 16 bits of Qt's key code.
    return key & 0xFFFF;
}

// The message that an event stands for, or 0 for events no filter looks at.
bool Translate(QObject* receiver, QEvent* event, TMessage& message)
{
    message.hwnd = receiver;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        // Left and middle buttons are not translated and reach their widgets untouched.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::RightButton)
            return false;
        message.message = event->type() == QEvent::MouseButtonPress     ? WM_RBUTTONDOWN
                          : event->type() == QEvent::MouseButtonRelease ? WM_RBUTTONUP
                                                                        : WM_RBUTTONDBLCLK;
        return true;
    }
    case QEvent::ContextMenu:
        message.message = WM_CONTEXTMENU;
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<QKeyEvent*>(event);
        message.message = event->type() == QEvent::KeyRelease ? WM_KEYUP : WM_KEYDOWN;
        message.wParam = VirtualKey(key->key());
        message.ctrlDown = key->modifiers().testFlag(Qt::ControlModifier);
        return true;
    }
    default:
        return false;
    }
}
} // namespace

TApplicationEvents::TApplicationEvents(QObject* owner) : QObject(owner)
{
    InstallDispatcher();
    Components().append(this);
}

TApplicationEvents::~TApplicationEvents()
{
    Components().removeAll(this);
}

bool TApplicationEvents::Filter(QObject* receiver, QEvent* event)
{
    // Widgets only: a window object passes its input on to the widget, which is filtered then.
    if (!receiver->isWidgetType())
        return false;
    TMessage message;
    if (!Translate(receiver, event, message))
        return false;
    bool handled = false;
    // Iterates a copy, so a handler that creates or destroys a component does not change the list
    // being walked.
    const QList<QPointer<TApplicationEvents>> components = Components();
    for (const auto& component : components) {
        if (!component || !component->OnMessage)
            continue;
        // An exception from one handler goes to the exception display and the remaining components
        // still run.
        Application->HandleEvent([&] { component->OnMessage(message, handled); });
        if (message.dispatched)
            return false;  // delivered to its target as it is, once
    }
    return handled;
}
