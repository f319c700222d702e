#include "desktop_input.h"

#include "process_test_support.h"

#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace desktop {
namespace {

// One connection for one question: the tests' own windows never share the test's queue.
class Display {
public:
    Display() : FConnection(xcb_connect(nullptr, nullptr))
    {
        if (!xcb_connection_has_error(FConnection))
            FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
    }
    ~Display() { xcb_disconnect(FConnection); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool Ok() const { return FRoot != 0; }
    xcb_window_t Root() const { return FRoot; }

    xcb_atom_t Atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(FConnection, xcb_intern_atom(FConnection, 0, uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The values of a property of window, as bytes; nullopt when it is not set.
    std::optional<QByteArray> Property(xcb_window_t window, const char* name, xcb_atom_t type)
    {
        const xcb_get_property_cookie_t cookie = xcb_get_property(FConnection, 0, window, Atom(name), type, 0, 1 << 16);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(FConnection, cookie, nullptr), &std::free);
        if (!reply || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    QPoint Pointer()
    {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
            xcb_query_pointer_reply(FConnection, xcb_query_pointer(FConnection, FRoot), nullptr), &std::free);
        return reply ? QPoint(reply->root_x, reply->root_y) : QPoint(-1, -1);
    }

    QList<Window> Windows(xcb_window_t window, const char* name)
    {
        QList<Window> windows;
        const std::optional<QByteArray> value = Property(window, name, XCB_ATOM_WINDOW);
        if (!value)
            return windows;
        const auto* ids = reinterpret_cast<const uint32_t*>(value->constData());
        for (qsizetype i = 0; i < value->size() / qsizetype(sizeof(uint32_t)); ++i)
            windows.append(ids[i]);
        return windows;
    }

    // The root's children in the server's stacking order: the windows themselves when no window
    // manager has framed them.
    QList<Window> Children()
    {
        QList<Window> windows;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, FRoot), nullptr), &std::free);
        if (!tree)
            return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            windows.append(children[i]);
        return windows;
    }

private:
    xcb_connection_t* FConnection;
    xcb_window_t FRoot = 0;
};

// Input still being sent. A window that the last key opened may answer with a key of its own
// while that key is still held down; the server drops a press of a key that is down, so like a
// person the next input waits until the keys of the one before are lifted.
int InputsUnderway = 0;

bool Xdotool(const QStringList& arguments)
{
    if (!WaitUntil([] { return InputsUnderway == 0; }, 120000))
        return false;
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ++InputsUnderway;
    QObject::connect(&tool, &QProcess::stateChanged, [](QProcess::ProcessState state) {
        if (state == QProcess::NotRunning)
            --InputsUnderway;
    });
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForStarted(10000))
        return false;
    // Typing takes a while; the test's windows keep handling what arrives meanwhile.
    WaitUntil([&] { return tool.state() == QProcess::NotRunning || tool.waitForFinished(5); }, 120000);
    return tool.state() == QProcess::NotRunning && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}
} // namespace

QString ExpectedWindowManager()
{
    const QString wm = qEnvironmentVariable("ZORVIK_TEST_WINDOW_MANAGER");
    return wm == QLatin1String("none") ? QString() : wm;
}

bool WindowManagerRunning()
{
    Display display;
    return display.Ok() && !display.Windows(display.Root(), "_NET_SUPPORTING_WM_CHECK").isEmpty();
}

std::optional<Window> ActiveWindow()
{
    Display display;
    if (!display.Ok())
        return std::nullopt;
    const QList<Window> active = display.Windows(display.Root(), "_NET_ACTIVE_WINDOW");
    if (active.isEmpty() || active.first() == 0)
        return std::nullopt;
    return active.first();
}

bool WaitUntilActive(Window window, int timeoutMs)
{
    return WaitUntil([window] { return ActiveWindow() == window; }, timeoutMs);
}

QString Title(Window window)
{
    Display display;
    if (!display.Ok())
        return {};
    const std::optional<QByteArray> name = display.Property(xcb_window_t(window), "_NET_WM_NAME", XCB_GET_PROPERTY_TYPE_ANY);
    return name ? QString::fromUtf8(*name) : QString();
}

QString WindowClass(Window window)
{
    Display display;
    if (!display.Ok())
        return {};
    // Two texts, each ended by a zero byte: the instance name, then the class.
    const std::optional<QByteArray> value = display.Property(xcb_window_t(window), "WM_CLASS", XCB_ATOM_STRING);
    return value ? QString::fromLocal8Bit(value->split('\0').value(1)) : QString();
}

bool HasIcon(Window window)
{
    Display display;
    if (!display.Ok())
        return false;
    const std::optional<QByteArray> icon = display.Property(xcb_window_t(window), "_NET_WM_ICON", XCB_ATOM_CARDINAL);
    // Width and height, then at least one pixel.
    return icon && icon->size() > 2 * qsizetype(sizeof(uint32_t));
}

QList<Window> Stacking()
{
    Display display;
    if (!display.Ok())
        return {};
    const QList<Window> managed = display.Windows(display.Root(), "_NET_CLIENT_LIST_STACKING");
    return managed.isEmpty() ? display.Children() : managed;
}

bool Above(Window window, Window below)
{
    const QList<Window> order = Stacking();
    const qsizetype upper = order.indexOf(window);
    const qsizetype lower = order.indexOf(below);
    return upper >= 0 && lower >= 0 && upper > lower;
}

bool Type(const QString& text, int delayMs)
{
    return Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QString::number(delayMs), QStringLiteral("--"), text});
}

bool Keys(const QStringList& keys)
{
    return Xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QString::number(kTypingDelayMs)} + keys);
}

bool ClickAt(QPoint screenPoint)
{
    const QStringList click{QStringLiteral("click"), QStringLiteral("1")};
    // xdotool's synchronous move waits for a motion that never comes when the pointer is already there.
    Display display;
    if (display.Ok() && display.Pointer() == screenPoint)
        return Xdotool(click);
    return Xdotool(QStringList{QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(screenPoint.x()),
                               QString::number(screenPoint.y())} + click);
}

} // namespace desktop
