#pragma once

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "process_test_support.h"
#include "product/product.h"

#include <optional>
#include <sys/types.h>

// What the end-to-end tests need to run the real programs: a scratch program directory with a
// home and runtime directory of its own, the programs as processes, the demo service host on the
// address the client was built for, and the windows on the X display (through xdotool).
//
// Limits on waits only keep a broken run from hanging; no test depends on how fast anything is.

namespace e2e {

inline constexpr int kPatience = 90000;  // ms; a cold Qt WebEngine start on a loaded machine is slow

// Files of the build, as CMake names them.
QString BuildProgramDir();   // <build>/bin
QString DemoSecretKey();     // the key the build's demo updates are signed with
QString FileVersion();       // the version the build writes into Zorvik.exe
QString NextProgramDir();    // <build>/next: the build's client one version on
QString NextFileVersion();   // that client's version
QString SourceDir();         // the top of the source tree

// One scratch installation: <root>/program (the program directory), <root>/home (HOME) and
// <root>/runtime (XDG_RUNTIME_DIR, where the single-instance lock lives). Every process started
// with its environment carries a mark of this installation, so the end of the object ends them
// all, also those that other processes started (browser processes, the updater, the new client).
class Installation {
public:
    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Empty when the installation is complete, else what is missing.
    QString Problem() const { return FProblem; }
    QString Root() const { return FRoot.path(); }
    QString ProgramDir() const { return FRoot.filePath(QStringLiteral("program")); }
    QString Path(const QString& name) const { return ProgramDir() + u'/' + name; }
    QString Home() const { return FRoot.filePath(QStringLiteral("home")); }
    QStringList Environment() const;

    // Starts a Zorvik.exe (by default the one of this installation) with the current directory
    // workingDir (by default the program directory), its output into a log file of the root.
    // changes: "NAME=value" sets a variable of the environment, "NAME" alone removes it.
    bool StartClient(ChildProcess& process, const QString& program = {}, const QString& workingDir = {},
                     const QStringList& arguments = {}, const QStringList& changes = {});
    // Standard output and error of every client started so far.
    QString ClientOutput() const;

    // Processes that carry the mark of this installation, and those that run its programs.
    QList<pid_t> Processes() const;
    void EndAllProcesses();

private:
    QTemporaryDir FRoot;
    QString FProblem;
    QByteArray FMark;
    int FStarts = 0;
};

// The demo service host (tools/demo_service.py under the e2e wrapper) on 127.0.0.1:8765, the
// address the client was built for. Its log holds one line per request: time, method, target.
class ServiceHost {
public:
    struct Request {
        double time = 0;
        QString kind;    // the HTTP method, or BODY (the body of the POST before) or STALL
        QString text;    // the target as sent, or the body
    };

    ServiceHost() = default;
    ~ServiceHost() { Stop(); }

    // Empty on success, else why the host did not come up (a port in use, …).
    QString Start(const QString& updateDir = {}, const QStringList& options = {});
    void Stop();

    QList<Request> Requests() const;
    // Requests of kind whose target (or text) starts with prefix.
    int Count(const QString& kind, const QString& prefix) const;
    // Requests of kind whose target is exactly target.
    int CountExact(const QString& kind, const QString& target) const;
    bool WaitFor(const QString& kind, const QString& prefix, int count = 1, int timeoutMs = kPatience) const;
    QString Log() const;

private:
    QTemporaryDir FDir;
    ChildProcess FProcess;
};

// Runs a short tool to its end; its standard output, or nullopt when it failed or hung.
std::optional<QByteArray> RunTool(const QString& program, const QStringList& arguments,
                                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Runs a tool to its end, however long it takes (packaging, installing), with standard input
// input; empty when it succeeds, else what it printed and how it ended.
QString RunToEnd(const QString& program, const QStringList& arguments, const QByteArray& input = {});

// Addresses on the service host (the client's ServiceBaseUrl and ServerUrl point there).
inline const QString kWelcomePage = QStringLiteral("/brevmontvip/plugin/vipwelc.asp");
inline const QString kSystemPage = QStringLiteral("/brevmontvip/system/");
inline const QString kUpdateCheck = QStringLiteral("/brevmontvip/system/chkupdate.asp");
inline const QString kClientDownload = QStringLiteral("/brevmontvip/appupdate/ZorvikUP.zip");
inline const QString kUpdaterDownload = QStringLiteral("/brevmontvip/appupdate/ZorvikpatchUP.zip");

// Top-level windows of the display, found by a regular expression on their titles.
namespace screen {
using Window = unsigned long;
// Title patterns of the client's windows.
inline const QString kLoginWindow = QStringLiteral("^欢迎使用") + product::kApplicationTitle;
inline const QString kErrorBox = u'^' + product::kErrorCaption + u'$';

QList<Window> Find(const QString& titlePattern);
std::optional<Window> WaitFor(const QString& titlePattern, pid_t pid = 0, int timeoutMs = kPatience);
pid_t PidOf(Window window);
QRect Geometry(Window window);
// Gives the window the keyboard focus, then types text / presses keys (xdotool key names).
bool Type(Window window, const QString& text);
bool Keys(Window window, const QStringList& keys);
// A left click at a point inside the window.
bool Click(Window window, int x, int y);
// The window manager's close request (WM_DELETE_WINDOW), as the close button sends it.
bool Close(Window window);
} // namespace screen

// An update directory for the host (tools/make-update.sh, signed with the build's demo key),
// offering the build's next client (NextFileVersion) and the build's updater.
struct OfferedUpdate {
    QString problem;     // empty on success
    QString directory;
    QString version;
    QByteArray client;
    QByteArray updater;
};
OfferedUpdate MakeOfferedUpdate(const QString& where);

} // namespace e2e
