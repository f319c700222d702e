// Zorvik.exe on a Wayland desktop, as an X client of XWayland: the test starts weston (its output a
// window of the test's display, with XWayland) itself, signs in by typing into the window the
// desktop made active, and opens a pop-up from the system page with a click on its link.
#include "desktop_input.h"
#include "process_test_support.h"
#include "zorvik_process.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

using namespace e2e;

namespace {

using Window = screen::Window;

const QString kTrackPage = QStringLiteral("/brevmontvip/system/track.asp");
// Titles the client gives its windows from the pages they show (the page title, then "V <version>").
const QString kSystemWindow = QStringLiteral("^VIP客户服务 - 首页V ");
const QString kTrackWindow = QStringLiteral("^运单查询V ");

// /proc/<pid>/stat: the parent and the state of a process; ppid 0 when it is gone.
struct ProcessStat {
    pid_t ppid = 0;
    char state = '\0';
};

ProcessStat StatOf(pid_t pid)
{
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return {};
    return {pid_t(fields.at(1).toInt()), fields.at(0).at(0)};
}

// Every process below root (children, their children, ...).
QList<pid_t> Descendants(pid_t root)
{
    QHash<pid_t, pid_t> parents;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (numeric)
            parents.insert(pid, StatOf(pid).ppid);
    }
    QList<pid_t> found;
    QSet<pid_t> below{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = parents.begin(); it != parents.end(); ++it) {
            if (below.contains(it.value()) && !below.contains(it.key())) {
                below.insert(it.key());
                found.append(it.key());
                grew = true;
            }
        }
    }
    return found;
}

QString ProgramName(pid_t pid)
{
    return QString::fromLocal8Bit(ReadFile(QStringLiteral("/proc/%1/comm").arg(pid))).trimmed();
}

// weston, its output a window of the test's display, with XWayland, in a runtime directory of its own. What it
// started (XWayland, its shell client) ends with it.
class Weston {
public:
    Weston() = default;
    ~Weston() { Stop(); }
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    // Empty when the X display of its XWayland accepts clients, else why not.
    QString Start();
    // Ends weston and everything it started; false when one of them did not end.
    bool Stop();

    QString Display() const { return FDisplay; }
    QString Log() const;
    // Why no X window can have the keyboard focus, if weston offers no seat; else empty.
    QString SeatProblem() const;
    QProcessEnvironment WaylandEnvironment() const;

private:
    QString Path(const QString& name) const { return FRoot.filePath(name); }

    QTemporaryDir FRoot;
    ChildProcess FProcess;
    QString FDisplay;
    QList<pid_t> FStarted;  // what weston started, for the clean-up also after weston itself ended
};

QString Weston::Log() const
{
    return QStringLiteral("weston log:\n") + QString::fromLocal8Bit(ReadFile(Path(QStringLiteral("weston.log"))))
           + QStringLiteral("\nweston and XWayland output:\n") + QString::fromLocal8Bit(ReadFile(Path(QStringLiteral("weston-output.log"))));
}

QProcessEnvironment Weston::WaylandEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_SOCKET"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("zorvik-e2e"));
    return environment;
}

QString Weston::Start()
{
    // What weston leaves behind when it ends (XWayland, its shell client) becomes ours to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
    if (!FRoot.isValid() || !QDir(FRoot.path()).mkdir(QStringLiteral("runtime")))
        return QStringLiteral("no scratch directory for weston");
    // weston wants a runtime directory that only its user can enter.
    ::chmod(QFile::encodeName(Path(QStringLiteral("runtime"))).constData(), 0700);
    // A desktop without panel, lock screen or on-screen keyboard; the user's weston.ini stays unread.
    WriteFile(Path(QStringLiteral("weston.ini")), "[shell]\npanel-position=none\nlocking=false\n\n[input-method]\npath=\n");

    QStringList environment;
    for (const QString& entry : InheritedEnvironment()) {
        if (!entry.startsWith(QLatin1String("WAYLAND_DISPLAY="))
            && !entry.startsWith(QLatin1String("WAYLAND_SOCKET=")) && !entry.startsWith(QLatin1String("XDG_RUNTIME_DIR=")))
            environment.append(entry);
    }
    environment << QStringLiteral("XDG_RUNTIME_DIR=") + Path(QStringLiteral("runtime"));
    const QStringList arguments = {
        // Debian 12's headless backend has no seat: no keyboard, so no window is ever activated.
        // The X11 backend's output is a window of the test's own display, with its keyboard.
        QStringLiteral("--backend=x11-backend.so"), QStringLiteral("--use-pixman"), QStringLiteral("--shell=desktop-shell.so"),
        QStringLiteral("--xwayland"), QStringLiteral("--socket=zorvik-e2e"), QStringLiteral("--idle-time=0"),
        QStringLiteral("--width=1600"), QStringLiteral("--height=1200"),
        QStringLiteral("--config=") + Path(QStringLiteral("weston.ini")),
        QStringLiteral("--log=") + Path(QStringLiteral("weston.log")),
    };
    if (!FProcess.Start(weston, arguments, FRoot.path(), Path(QStringLiteral("weston-output.log")), environment))
        return QStringLiteral("weston did not start");

    // weston names the display it listens on for XWayland before XWayland runs.
    static const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
    WaitUntil([&] {
        FDisplay = listening.match(QString::fromLocal8Bit(ReadFile(Path(QStringLiteral("weston.log"))))).captured(1);
        return !FDisplay.isEmpty() || !FProcess.Running();
    }, kPatience);
    if (FDisplay.isEmpty())
        return QStringLiteral("weston named no X display for XWayland (%1):\n%2")
            .arg(FProcess.Running() ? QStringLiteral("still running") : QStringLiteral("it ended"), Log());

    // weston starts XWayland when the first X client connects: this one. The display is ready
    // when XWayland answers and weston's window manager has named itself on the root window.
    QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
    x.insert(QStringLiteral("DISPLAY"), FDisplay);
    const bool ready = WaitUntil([&] {
        const auto out = RunTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, x);
        return (out && out->contains("window id")) || !FProcess.Running();
    }, kPatience);
    if (!ready || !FProcess.Running())
        return QStringLiteral("XWayland on %1 did not accept clients with weston's window manager:\n%2").arg(FDisplay, Log());
    FStarted = Descendants(FProcess.Pid());
    if (std::none_of(FStarted.begin(), FStarted.end(), [](pid_t pid) { return ProgramName(pid) == QLatin1String("Xwayland"); }))
        return QStringLiteral("%1 answers, but not from an XWayland of this weston:\n%2").arg(FDisplay, Log());
    return {};
}

bool Weston::Stop()
{
    if (FProcess.Pid() > 0) {
        FStarted += Descendants(FProcess.Pid());
        // On SIGTERM weston ends XWayland and its clients and removes its sockets and X lock.
        ::kill(FProcess.Pid(), SIGTERM);
        if (!FProcess.WaitForEnd(30000))
            FProcess.Kill();
    }
    const auto gone = [](pid_t pid) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        const char state = StatOf(pid).state;
        return result == pid || (result < 0 && (state == '\0' || state == 'Z'));
    };
    for (pid_t pid : FStarted) {
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    }
    const bool ended = WaitUntil([&] {
        FStarted.removeIf(gone);
        return FStarted.isEmpty();
    }, 10000);
    FStarted.clear();
    return ended;
}

QString Weston::SeatProblem() const
{
    // weston-info is the Wayland globals lister of weston 10; wayland-info of later releases.
    for (const QString& lister : {QStringLiteral("wayland-info"), QStringLiteral("weston-info")}) {
        if (QStandardPaths::findExecutable(lister).isEmpty())
            continue;
        const auto out = RunTool(lister, {}, WaylandEnvironment());
        if (!out)
            return lister + QStringLiteral(" could not list weston's globals");
        if (!out->contains("'wl_seat'"))
            return QStringLiteral("weston offers no seat (%1 lists no wl_seat): with no keyboard it activates no window "
                                  "and gives no X client the focus")
                .arg(lister);
        return {};
    }
    return {};
}

// Where the window shows text in the browser's colour of unvisited links (#0000EE): the box
// around those pixels, in the window's coordinates; nullopt when it shows none.
std::optional<QRect> LinkText(Window window)
{
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    xcb_connection_t* c = connection.get();
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_drawable_t(window)), nullptr), &std::free);
    if (!geometry || geometry->width == 0 || geometry->height == 0)
        return std::nullopt;
    const int width = geometry->width;
    const int height = geometry->height;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(window), 0, 0, uint16_t(width),
                                             uint16_t(height), ~0u),
                            nullptr),
        &std::free);
    // Depth 24 and 32 come as 32-bit pixels, blue in the lowest byte (XWayland is little-endian).
    if (!image || (image->depth != 24 && image->depth != 32)
        || xcb_get_image_data_length(image.get()) < width * height * 4)
        return std::nullopt;
    const uint8_t* pixels = xcb_get_image_data(image.get());
    QRect box;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = pixels + (y * width + x) * 4;
            if (p[0] > 200 && p[1] < 40 && p[2] < 40)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box.isEmpty() ? std::nullopt : std::optional<QRect>(box);
}

std::string Describe(std::optional<Window> window)
{
    return window ? std::to_string(*window) : std::string("none");
}

class WaylandDesktop : public testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty())
            GTEST_SKIP() << "weston is not installed (tools/install-deps.sh installs it)";
        const QString problem = weston.Start();
        ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
        // From here on the test, its tools and the client it starts use XWayland's display.
        outerDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", weston.Display().toLocal8Bit());
        install.emplace();
        ASSERT_TRUE(install->Problem().isEmpty()) << install->Problem().toStdString();
        const QString hostProblem = host.Start();
        ASSERT_TRUE(hostProblem.isEmpty()) << hostProblem.toStdString();
    }

    void TearDown() override
    {
        host.Stop();
        install.reset();
        if (!outerDisplay.isNull())
            qputenv("DISPLAY", outerDisplay);
        EXPECT_TRUE(weston.Stop()) << "weston or a process it started did not end";
    }

    std::string Diagnostics() const
    {
        return ("host log:\n" + host.Log() + "\n" + (install ? install->ClientOutput() : QString()) + "\n" + weston.Log())
            .toStdString();
    }

    Weston weston;
    QByteArray outerDisplay;
    std::optional<Installation> install;
    ServiceHost host;
};

TEST_F(WaylandDesktop, TypedSignInAndClickedPopUpThroughXWayland)
{
    ChildProcess client;
    // The client reaches the desktop through XWayland; a Wayland socket of an outer session stays out of it.
    ASSERT_TRUE(install->StartClient(client, {}, {}, {}, {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("WAYLAND_SOCKET")}));
    ASSERT_TRUE(host.WaitFor("GET", kWelcomePage)) << Diagnostics();
    const auto login = screen::WaitFor(screen::kLoginWindow, client.Pid());
    ASSERT_TRUE(login) << "no login window on " << weston.Display().toStdString() << "\n" << Diagnostics();

    // A person types into the window the desktop made active; nothing here gives it the focus.
    ASSERT_TRUE(desktop::WaitUntilActive(*login, kPatience))
        << "the login window " << *login << " never became the active window on " << weston.Display().toStdString()
        << " (_NET_ACTIVE_WINDOW: " << Describe(desktop::ActiveWindow()) << ")\n"
        << weston.SeatProblem().toStdString() << "\n" << Diagnostics();
    EXPECT_EQ(host.Count("GET", kSystemPage), 0);
    ASSERT_TRUE(screen::Type(*login, QStringLiteral("demo123")));
    ASSERT_TRUE(screen::Keys(*login, {QStringLiteral("Return")}));
    ASSERT_TRUE(host.WaitFor("GET", kSystemPage))
        << "no sign-in; the active window is now " << Describe(desktop::ActiveWindow()) << ", the login window " << *login
        << "\n" << Diagnostics();
    EXPECT_TRUE(client.Running());

    // The main window shows the system page; a click on its link "在新窗口中查询运单" opens the
    // tracking page in a pop-up, a top-level window of its own.
    const auto mainWindow = screen::WaitFor(kSystemWindow, client.Pid());
    ASSERT_TRUE(mainWindow) << "no main window with the system page\n" << Diagnostics();
    std::optional<QRect> link;
    WaitUntil([&] {
        link = LinkText(*mainWindow);
        return link.has_value();
    }, kPatience);
    ASSERT_TRUE(link) << "the system page shows no link in window " << *mainWindow << "\n" << Diagnostics();
    EXPECT_EQ(host.Count("GET", kTrackPage), 0);
    ASSERT_TRUE(screen::Click(*mainWindow, link->center().x(), link->center().y()));
    ASSERT_TRUE(host.WaitFor("GET", kTrackPage)) << Diagnostics();
    const auto popup = screen::WaitFor(kTrackWindow, client.Pid());
    ASSERT_TRUE(popup) << "no pop-up window with the tracking page\n" << Diagnostics();
    EXPECT_NE(*popup, *mainWindow);
    EXPECT_EQ(screen::Find(kSystemWindow), QList<screen::Window>{*mainWindow});
    EXPECT_TRUE(client.Running());
}

} // namespace
