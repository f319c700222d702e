#include "gui_fixture.h"

#include "product/product.h"
#include "vcl/form.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <xcb/xcb.h>

namespace {
// Parent of the pending fixture actions, so that none outlives its test.
QPointer<QObject> PendingActions;

// Ends every modal run: message boxes, modal forms and dialogs.
void EndModalWindows()
{
    for (int round = 0; round < 10; ++round) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* form = qobject_cast<TForm*>(modal); form && form->IsModal())
            form->SetModalResult(mrCancel);
        else if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        QCoreApplication::processEvents();
    }
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}
} // namespace

GuiFixture::GuiFixture()
{
    FApplication = std::make_unique<TApplication>();
    FApplication->Title = product::kApplicationTitle;
    PendingActions = new QObject;
    // Like the real box: an application-modal window whose own loop runs until it is answered.
    TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes.append(request);
        if (onBox)
            onBox(request);
        const int answer = answers.isEmpty() ? IDOK : answers.takeFirst();
        const std::function<bool()> hold = std::exchange(holdNextBoxUntil, {});
        QDialog box;
        box.setWindowTitle(request.caption);
        box.setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(&box);
        layout->addWidget(new QLabel(request.text, &box));
        QDeadlineTimer held(kPatienceMs);
        QTimer answering;
        QObject::connect(&answering, &QTimer::timeout, &box, [&] {
            if (box.isVisible() && (!hold || hold() || held.hasExpired()))
                box.done(answer);
        });
        answering.start(20);
        FBoxOpen = true;
        box.exec();
        FBoxOpen = false;
        return answer;
    });
    FOldCwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    // The login window refreshes the desktop shortcut: keep it off the real desktop.
    FOldHome = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral(".config")).toUtf8());
    // The browser session and downloads stay in the scratch directory too.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral(".local/share")).toUtf8());
}

GuiFixture::~GuiFixture()
{
    delete PendingActions.data();
    TApplication::SetMessageBoxHook({});
    FApplication.reset();
    QDir::setCurrent(FOldCwd);
    qputenv("HOME", FOldHome);
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    // A termination ends every loop until the next main loop runs; run one so later tests start clean.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

void GuiFixture::when(std::function<bool()> cond, std::function<void()> act, int timeoutMs)
{
    auto* timer = new QTimer(PendingActions.data());
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cond, act, deadline] {
        if (cond()) {
            timer->stop();
            timer->deleteLater();
            act();
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            QTest::qFail("a window-test action could not happen in time", __FILE__, __LINE__);
            EndModalWindows();
        }
    });
    timer->start(20);
}

bool GuiFixture::sawBox(const QString& text) const
{
    for (const MessageBoxRequest& box : boxes)
        if (box.text == text)
            return true;
    return false;
}

namespace {
// The window of widget once it is on the screen, and pos (or the middle) in its coordinates.
QWindow* WindowPoint(QWidget* widget, QPoint& pos)
{
    QWidget* top = widget->window();
    if (!QTest::qWaitForWindowExposed(top, GuiFixture::kPatienceMs))
        QTest::qFail("the window to click is not on the screen", __FILE__, __LINE__);
    pos = widget->mapTo(top, pos.isNull() ? widget->rect().center() : pos);
    return top->windowHandle();
}
} // namespace

void GuiFixture::click(QWidget* widget, Qt::MouseButton button, QPoint pos)
{
    QWindow* window = WindowPoint(widget, pos);
    QTest::mouseClick(window, button, {}, pos);
}

void GuiFixture::doubleClick(QWidget* widget, Qt::MouseButton button, QPoint pos)
{
    QWindow* window = WindowPoint(widget, pos);
    QTest::mouseDClick(window, button, {}, pos);
}

void GuiFixture::key(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(widget->window()->windowHandle(), key, modifiers);
}

bool GuiFixture::requestClose(QWidget* widget)
{
    QWindow* window = widget->window()->windowHandle();
    if (!window)
        return false;
    // Through the program's own connection to the display: a new one would look the display up
    // again, and a test that has moved the program into a network namespace of its own may find
    // another display under that name.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = Atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip: the request has reached the display before this returns.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return true;
}
