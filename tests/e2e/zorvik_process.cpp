/*
 * Runs the real client, updater and demo service host for end-to-end tests, and drives their
 * windows on the X display. An Installation copies the build's programs into a scratch root and
 * starts clients with an environment carrying a mark unique to that root. It later finds its
 * processes by that mark or by their executable path, and kills and reaps them. ServiceHost runs
 * the Python host and reads its request log back as parsed lines. The screen functions wrap
 * xdotool calls and one raw XCB close message, and MakeOfferedUpdate builds a signed update
 * directory with an external script.
 */
#include "zorvik_process.h"

#include "desktop_input.h"

#include "process_test_support.h"
#include "product/product.h"

#include <QMap>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace e2e {

// Each of these returns a string fixed at compile time from a macro the build defines; nothing is
// looked up at run time.
QString BuildProgramDir() { return QStringLiteral(ZORVIK_E2E_PROGRAM_DIR); }
QString DemoSecretKey() { return QStringLiteral(ZORVIK_E2E_DEMO_SECRET_KEY); }
QString FileVersion() { return QStringLiteral(ZORVIK_E2E_FILE_VERSION); }
QString NextProgramDir() { return QStringLiteral(ZORVIK_E2E_NEXT_PROGRAM_DIR); }
QString NextFileVersion() { return QStringLiteral(ZORVIK_E2E_NEXT_FILE_VERSION); }
QString SourceDir() { return QStringLiteral(ZORVIK_E2E_SOURCE_DIR); }

std::optional<QByteArray> RunTool(const QString& program, const QStringList& arguments,
                                  const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // A tool gets 30 s; on timeout it is killed and waited for so no process outlives the call,
    // and the caller sees nullopt as for any failure.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    // Only standard output is returned; standard error stays in its own channel and is dropped.
    return process.readAllStandardOutput();
}

QString RunToEnd(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    // Merged channels keep standard output and error in the order printed, so a failure report
    // shows them interleaved as the tool wrote them.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.write(input);
    // Closing the write side gives the tool end of file after input, so a tool that reads standard
    // input to its end can finish.
    process.closeWriteChannel();
    // A limit of -1 waits without end; false here means the program never started or could not be
    // waited for.
    if (!process.waitForFinished(-1))
        return program + QStringLiteral(" did not run: ") + process.errorString();
    const QString output = QString::fromUtf8(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + u' ' + arguments.join(u' ') + QStringLiteral(" failed:\n") + output;
    return QString();
}

namespace {

std::optional<QByteArray> Xdotool(const QStringList& arguments)
{
    return RunTool(QStringLiteral("xdotool"), arguments);
}

char ProcessState(pid_t pid)
{
    // The command name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces,
    // so the last ')' is searched. In "42 (a) b) S 1", the state 'S' is two characters after it.
    // An unreadable or vanished process yields '\0'.
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '\0';
}
} // namespace

// ---------------------------------------------------------------------------------------------

Installation::Installation()
{
    // Processes whose starter has ended (the updater, the client it starts) become ours, so
    // that the clean-up can also reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // FMark stays empty on this path, so Processes finds nothing and the destructor kills no
    // process.
    if (!FRoot.isValid()) {
        FProblem = QStringLiteral("no scratch directory");
        return;
    }
    // This assigns rather than appends, so it is the first entry; later problems follow, each
    // ending in "; ".
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        FProblem = QStringLiteral("no X display: run the tests under xvfb-run (tools/test.sh does); ");
    // The root path is unique per temporary directory, so the mark tells this installation's
    // processes apart from those of any other one running at the same time.
    FMark = "ZORVIK_E2E_MARK=" + QFile::encodeName(FRoot.path());
    QDir root(FRoot.path());
    for (const QString& name : {QStringLiteral("program"), QStringLiteral("program/log"), QStringLiteral("home"), QStringLiteral("runtime")}) {
        if (!root.mkpath(name))
            FProblem += QStringLiteral("cannot make %1; ").arg(name);
    }
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("runtime"))).constData(), 0700);
    for (const QString& name : {product::kClientFile, product::kUpdaterFile, QStringLiteral("Setting.db"), QStringLiteral("connecting.html")}) {
        const QString from = BuildProgramDir() + u'/' + name;
        if (!QFile::copy(from, Path(name)))
            FProblem += QStringLiteral("cannot copy %1; ").arg(from);
    }
}

Installation::~Installation()
{
    EndAllProcesses();
}

QStringList Installation::Environment() const
{
    // Inherited entries with these prefixes are dropped. Only HOME, XDG_RUNTIME_DIR, the mark and,
    // as root, the sandbox switch are put back. The other XDG variables stay unset, so programs
    // fall back to defaults under the scratch HOME.
    static const QStringList replaced = {
        QStringLiteral("HOME="), QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("XDG_CONFIG_HOME="),
        QStringLiteral("XDG_DATA_HOME="), QStringLiteral("XDG_CACHE_HOME="), QStringLiteral("XDG_DESKTOP_DIR="),
        QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX="), QStringLiteral("ZORVIK_E2E_MARK="),
    };
    QStringList environment;
    for (const QString& entry : InheritedEnvironment()) {
        if (std::none_of(replaced.begin(), replaced.end(), [&](const QString& p) { return entry.startsWith(p); }))
            environment.append(entry);
    }
    environment << QStringLiteral("HOME=") + Home()
                << QStringLiteral("XDG_RUNTIME_DIR=") + FRoot.filePath(QStringLiteral("runtime"))
                << QString::fromLocal8Bit(FMark);
    if (::geteuid() == 0)  // Chromium's sandbox does not run as root
        environment << QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1");
    // A caller's own logging rules win; otherwise only the WebEngine context info messages are
    // silenced.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        environment << QStringLiteral("QT_LOGGING_RULES=qt.webenginecontext.info=false");
    return environment;
}

bool Installation::StartClient(ChildProcess& process, const QString& program, const QString& workingDir,
                               const QStringList& arguments, const QStringList& changes)
{
    QStringList environment = Environment();
    for (const QString& change : changes) {
        // The name keeps its '=', so "FOO=1" and "FOO" both remove only entries starting "FOO=",
        // never "FOOBAR=". Only the form with '=' adds the new entry back.
        const QString name = change.section(u'=', 0, 0) + u'=';
        environment.removeIf([&](const QString& entry) { return entry.startsWith(name); });
        if (change.contains(u'='))
            environment << change;
    }
    // The counter advances before the start, whether or not it succeeds, so logs are numbered 1,
    // 2, … in start order and ClientOutput reads exactly that range.
    const QString log = FRoot.filePath(QStringLiteral("client-%1.log").arg(++FStarts));
    return process.Start(program.isEmpty() ? Path(product::kClientFile) : program, arguments,
                         workingDir.isEmpty() ? ProgramDir() : workingDir, log, environment);
}

QString Installation::ClientOutput() const
{
    QString out;
    for (int i = 1; i <= FStarts; ++i)
        out += QStringLiteral("--- client start %1:\n").arg(i)
               + QString::fromLocal8Bit(ReadFile(FRoot.filePath(QStringLiteral("client-%1.log").arg(i))));
    return out;
}

QList<pid_t> Installation::Processes() const
{
    QList<pid_t> found;
    if (FMark.isEmpty())
        return found;
    // /proc/<pid>/exe links to the resolved path, so the program directory is canonicalised to
    // match it. The trailing '/' keeps a sibling such as "program2" from matching.
    const QString programDir = QDir(ProgramDir()).canonicalPath() + u'/';
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        const QByteArray environment = ReadFile(QStringLiteral("/proc/%1/environ").arg(pid));
        // Entries in environ are NUL-separated; only an exact entry equal to the mark counts. An
        // environ that cannot be read gives an empty array and no match.
        const bool marked = environment.split('\0').contains(FMark);
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (marked || exe.startsWith(programDir))
            found.append(pid);
    }
    return found;
}

void Installation::EndAllProcesses()
{
    QSet<pid_t> ended;
    // Scanning again after each kill also catches processes started in the meantime by ones not
    // yet dead. There are at most 20 rounds with 50 ms pauses.
    for (int round = 0; round < 20; ++round) {
        const QList<pid_t> running = Processes();
        if (running.isEmpty())
            break;
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ended.insert(pid);
        }
        QThread::msleep(50);
    }
    // Reap those that are ours (started here, or adopted after their starter ended).
    WaitUntil([&] {
        for (auto it = ended.begin(); it != ended.end();) {
            int status = 0;
            // WNOHANG returns the pid once a child is reaped, 0 while it still runs, and -1 for a
            // process that is not our child.
            const pid_t result = ::waitpid(*it, &status, WNOHANG);
            const char state = ProcessState(*it);
            // A pid that is not ours is done once it is gone ('\0') or a zombie ('Z'), since only
            // its own parent can reap it. A running child of ours stays in the set until the 10 s
            // wait ends.
            if (result == *it || (result < 0 && (state == '\0' || state == 'Z')))
                it = ended.erase(it);
            else
                ++it;
        }
        return ended.isEmpty();
    }, 10000);
}

// ---------------------------------------------------------------------------------------------

QString ServiceHost::Start(const QString& updateDir, const QStringList& options)
{
    if (!FDir.isValid())
        return QStringLiteral("no scratch directory for the host");
    // Python's -u makes output unbuffered, so each log line reaches host.log as printed and the
    // polls below can see it.
    QStringList arguments = {QStringLiteral("-u"), SourceDir() + QStringLiteral("/tests/e2e/e2e_service.py"),
                             QStringLiteral("--port"), QStringLiteral("8765")};
    if (!updateDir.isEmpty())
        arguments << QStringLiteral("--update-dir") << updateDir;
    arguments += options;
    if (!FProcess.Start(QStringLiteral(ZORVIK_E2E_PYTHON), arguments, FDir.path(), FDir.filePath(QStringLiteral("host.log"))))
        return QStringLiteral("python3 did not start");
    // Stops waiting on either the ready line or the host's exit. The exit case is checked next,
    // since a host that printed and then died, for example because the port was taken, must not
    // count as up.
    const bool up = WaitUntil([this] { return Log().contains(QLatin1String("demo service host on")) || !FProcess.Running(); });
    if (!up || !FProcess.Running()) {
        FProcess.Kill();
        return QStringLiteral("the service host did not come up on 127.0.0.1:8765:\n") + Log();
    }
    return {};
}

void ServiceHost::Stop()
{
    FProcess.Kill();
}

QString ServiceHost::Log() const
{
    return QString::fromUtf8(ReadFile(FDir.filePath(QStringLiteral("host.log"))));
}

QList<ServiceHost::Request> ServiceHost::Requests() const
{
    // "1712.5 GET /brevmontvip/system/chkupdate.asp" gives time 1712.5, kind "GET" and text
    // "/brevmontvip/system/chkupdate.asp". The time needs a fractional part, so the startup line
    // and any line without "digits.digits " at its start are skipped.
    static const QRegularExpression line(QStringLiteral("^(\\d+\\.\\d+) (\\S+) (.*)$"));
    QList<Request> requests;
    for (const QString& text : Log().split(u'\n')) {
        const auto match = line.match(text);
        if (match.hasMatch())
            requests.append({match.captured(1).toDouble(), match.captured(2), match.captured(3)});
    }
    return requests;
}

int ServiceHost::Count(const QString& kind, const QString& prefix) const
{
    const QList<Request> requests = Requests();
    // An empty prefix counts every request of that kind.
    return int(std::count_if(requests.begin(), requests.end(),
                             [&](const Request& r) { return r.kind == kind && r.text.startsWith(prefix); }));
}

int ServiceHost::CountExact(const QString& kind, const QString& target) const
{
    const QList<Request> requests = Requests();
    return int(std::count_if(requests.begin(), requests.end(),
                             [&](const Request& r) { return r.kind == kind && r.text == target; }));
}

bool ServiceHost::WaitFor(const QString& kind, const QString& prefix, int count, int timeoutMs) const
{
    // Each poll reads and parses the whole log again, so requests logged before the call count
    // toward count too.
    return WaitUntil([&] { return Count(kind, prefix) >= count; }, timeoutMs);
}

// ---------------------------------------------------------------------------------------------

namespace screen {
QList<Window> Find(const QString& titlePattern)
{
    QList<Window> windows;
    // xdotool answers "no window" with a failure, which is an empty list here.
    const auto out = Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), titlePattern});
    if (!out)
        return windows;
    for (const QByteArray& line : out->split('\n')) {
        bool ok = false;
        // xdotool prints one decimal window id per line; a line that does not parse, such as the
        // trailing empty one, is skipped.
        const Window id = line.trimmed().toULong(&ok);
        if (ok)
            windows.append(id);
    }
    return windows;
}

pid_t PidOf(Window window)
{
    const auto out = Xdotool({QStringLiteral("getwindowpid"), QString::number(window)});
    // Failure gives -1, which never equals a real pid, so WaitFor cannot match a window whose pid
    // is unknown.
    return out ? pid_t(out->trimmed().toInt()) : -1;
}

std::optional<Window> WaitFor(const QString& titlePattern, pid_t pid, int timeoutMs)
{
    std::optional<Window> found;
    WaitUntil([&] {
        for (Window window : Find(titlePattern)) {
            // A pid of 0 accepts the first window whose title matches, whoever owns it.
            if (pid == 0 || PidOf(window) == pid) {
                found = window;
                return true;
            }
        }
        QThread::msleep(100);
        return false;
    }, timeoutMs);
    // Stays nullopt when no window turned up within timeoutMs.
    return found;
}

QRect Geometry(Window window)
{
    // With --shell xdotool prints KEY=value lines, for example "WIDTH=800". A key that is absent
    // reads as 0, and a failed call gives a null QRect.
    const auto out = Xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    if (!out)
        return {};
    QMap<QByteArray, int> values;
    for (const QByteArray& line : out->split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1).trimmed().toInt());
    }
    return {values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT")};
}

namespace {
// Under a window manager a person types into the window it made active, so the window must be
// that one already; only on a bare display is the focus given to it.
bool Focus(Window window)
{
    // WaitUntilActive waits for the window manager to make this window active, limited by
    // kPatience. Nothing here requests the activation.
    if (desktop::WindowManagerRunning())
        return desktop::WaitUntilActive(window, kPatience);
    return Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)}).has_value();
}
} // namespace

bool Type(Window window, const QString& text)
{
    return Focus(window)
           && Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QString::number(desktop::kTypingDelayMs), QStringLiteral("--"), text}).has_value();
}

bool Keys(Window window, const QStringList& keys)
{
    // --clearmodifiers releases modifiers held at that moment while the keys are sent, so a stuck
    // Shift or Ctrl does not change them.
    return Focus(window) && Xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + keys).has_value();
}

bool Click(Window window, int x, int y)
{
    // x and y are relative to the window's origin, and --sync waits until the pointer is there
    // before the chained left click. Unlike Type and Keys, no focus is given first.
    return Xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window), QStringLiteral("--sync"),
                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

bool Close(Window window)
{
    // What a window manager sends for the close button: WM_PROTOCOLS with WM_DELETE_WINDOW.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even on failure, and it must still be disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    const bool sent = event.type != XCB_ATOM_NONE && event.data.data32[0] != XCB_ATOM_NONE;
    if (sent)
        xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip, so the request has reached the display before the connection ends.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    // False only when an atom could not be resolved; sending itself is not confirmed.
    return sent;
}

} // namespace screen

// ---------------------------------------------------------------------------------------------

OfferedUpdate MakeOfferedUpdate(const QString& where)
{
    OfferedUpdate update;
    update.version = NextFileVersion();
    update.directory = where + QStringLiteral("/update");
    const QString bin = where + QStringLiteral("/offered-bin");
    // On this early return client and updater stay empty and the script does not run.
    if (!QDir().mkpath(bin)) {
        update.problem = QStringLiteral("cannot make ") + bin;
        return update;
    }
    update.client = ReadFile(NextProgramDir() + QStringLiteral("/Zorvik.exe"));
    update.updater = ReadFile(BuildProgramDir() + QStringLiteral("/Zorvikpatch.exe"));
    // The new client comes from the next build and the updater from this build. Both are written
    // executable into offered-bin, the input directory of make-update.sh.
    WriteFile(bin + QStringLiteral("/Zorvik.exe"), update.client, 0755);
    WriteFile(bin + QStringLiteral("/Zorvikpatch.exe"), update.updater, 0755);
    // Published for clients of the build's version, which take only a newer one.
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("bash"), {SourceDir() + QStringLiteral("/tools/make-update.sh"), bin, DemoSecretKey(),
                                        update.directory, FileVersion()});
    // The script gets 120 s. Its merged output explains a failure, whether the cause is a timeout,
    // a crash or a nonzero exit.
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        update.problem = QStringLiteral("make-update.sh failed: ") + QString::fromLocal8Bit(tool.readAll());
    else if (ReadFile(update.directory + QStringLiteral("/version")).trimmed() != update.version.toLatin1())
        update.problem = QStringLiteral("the update directory does not offer version ") + update.version;
    return update;
}

} // namespace e2e
