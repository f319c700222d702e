#include "process.h"

#include "files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
QString OwnExecutableDir()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

void ChildFailed(int reportFd, int error)
{
    (void)!write(reportFd, &error, sizeof error);
    _exit(127);
}

// Runs in the forked children: only async-signal-safe calls from here on.
[[noreturn]] void RunGrandchild(int reportFd, const char* path, char* const* argv)
{
    // The report pipe moves to descriptor 3 so that one call closes everything above it.
    if (reportFd != 3) {
        if (dup2(reportFd, 3) < 0)
            ChildFailed(reportFd, errno);
        reportFd = 3;
    }
    fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    if (close_range(4, ~0U, 0) != 0) {
        for (int fd = 4, max = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < max; ++fd)
            close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execve(path, argv, environ);
    ChildFailed(reportFd, errno);
    _exit(127);
}

// Double fork: the program is a grandchild in its own session, so neither the end of the
// starter nor a signal to the starter's process group reaches it, and it leaves no zombie.
bool Spawn(const QString& program, const QStringList& arguments)
{
    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> storage;
    storage.push_back(path);
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        SetLastError(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        SetLastError(error);
        return false;
    }
    if (child == 0) {
        close(report[0]);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild < 0)
            ChildFailed(report[1], errno);
        if (grandchild > 0)
            _exit(0);
        RunGrandchild(report[1], path.constData(), argv.data());
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof error) {
        SetLastError(error);
        return false;
    }
    SetLastError(0);
    return true;
}

// A program to start must be a file; a directory or a missing name is reported like Windows does.
bool CheckProgram(const QString& path)
{
    if (!FileExists(path)) {
        SetLastError(ENOENT);
        return false;
    }
    return true;
}
} // namespace

bool ShellExecute(const QString& file)
{
    if (file.isEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    const QString path = QFileInfo(file).absoluteFilePath();
    if (!CheckProgram(path))
        return false;
    return Spawn(path, {});
}

bool CreateProcess(const QString& commandLine)
{
    QStringList words = QProcess::splitCommand(commandLine);
    if (words.isEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    const QString name = words.takeFirst();
    QString path;
    if (name.contains(QLatin1Char('/'))) {
        path = QFileInfo(name).absoluteFilePath();
    } else {
        for (const QString& dir : {OwnExecutableDir(), QDir::currentPath()}) {
            const QString candidate = dir + QLatin1Char('/') + name;
            if (FileExists(candidate)) {
                path = candidate;
                break;
            }
        }
    }
    if (path.isEmpty()) {
        SetLastError(ENOENT);
        return false;
    }
    if (!CheckProgram(path))
        return false;
    return Spawn(path, words);
}
