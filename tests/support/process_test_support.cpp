/*
 * Helpers for tests that start real programs and touch real files. WaitUntil polls a condition
 * while keeping Qt's event loop turning, and ChildProcess::WaitForEnd is built on it. ChildProcess
 * starts a program with posix_spawn and keeps its pid until waitpid reaps it, storing the wait
 * status for DescribeStatus. ScratchDir switches the current directory to a temporary one and back
 * again.
 */
#include "process_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero timeout. Each round waits up to about 20 ms: 10 ms handling events and 10 ms
    // asleep.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

void WriteFile(const QString& path, const QByteArray& content, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
    // Closing flushes the data first; the chmod then sets exactly the requested mode, which the
    // umask would otherwise have reduced.
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool PathExists(const QString& path)
{
    struct stat info {};
    // lstat does not follow symbolic links, so a link whose target is gone still counts as
    // existing.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QByteArray MarkerScript(const QString& markerName)
{
    const QByteArray name = markerName.toUtf8();
    // Writing to a .part file and then renaming it means a watcher sees the marker only once it is
    // complete.
    return "#!/bin/sh\n"
           "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + name + ".part'\n"
           "mv '" + name + ".part' '" + name + "'\n";
}

ScratchDir::ScratchDir() : FPrevious(QDir::currentPath())
{
    // When no temporary directory could be made, the current directory stays as it was.
    if (FDir.isValid())
        QDir::setCurrent(FDir.path());
}

ScratchDir::~ScratchDir()
{
    QDir::setCurrent(FPrevious);
    // Read-only leftovers must not keep the directory from being removed.
    const QString root = FDir.path();
    ::chmod(QFile::encodeName(root).constData(), 0755);
    // Only the top directory and its direct entries are made writable. QTemporaryDir's destructor,
    // which runs after this body, then removes the tree.
    for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden))
        ::chmod(QFile::encodeName(entry.absoluteFilePath()).constData(), 0755);
}

namespace {
std::vector<QByteArray> Encoded(const QStringList& list)
{
    std::vector<QByteArray> out;
    for (const QString& item : list)
        out.push_back(item.toLocal8Bit());
    return out;
}

// The pointers point into storage, which must outlive their use; the trailing null ends the argv
// or envp list.
std::vector<char*> Pointers(std::vector<QByteArray>& storage)
{
    std::vector<char*> out;
    for (QByteArray& item : storage)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}
} // namespace

QStringList InheritedEnvironment()
{
    QStringList list;
    for (char** entry = environ; *entry; ++entry)
        list.append(QString::fromLocal8Bit(*entry));
    return list;
}

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Start(const QString& program, const QStringList& arguments, const QString& workingDir,
                         const QString& logFile, const std::optional<QStringList>& environment)
{
    // A child still running from an earlier Start is killed first, and its old status is cleared.
    Kill();
    FStatus.reset();
    std::vector<QByteArray> argStorage{QFile::encodeName(program)};
    for (const QByteArray& argument : Encoded(arguments))
        argStorage.push_back(argument);
    auto envStorage = Encoded(environment.value_or(QStringList()));
    auto argv = Pointers(argStorage);
    auto envp = Pointers(envStorage);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray dir = QFile::encodeName(workingDir);
    if (!workingDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    const QByteArray log = QFile::encodeName(logFile);
    if (!logFile.isEmpty()) {
        // Descriptor 0 becomes /dev/null, 1 becomes the log opened for appending, and 2 becomes a
        // copy of 1.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // posix_spawn does not search PATH, so program must be a path to the executable.
    const int error = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        FPid = -1;
    return error == 0;
}

bool ChildProcess::Reap(int options)
{
    if (FPid <= 0)
        return true;
    int status = 0;
    pid_t result;
    // A wait interrupted by a signal is retried.
    do {
        result = ::waitpid(FPid, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result == FPid) {
        FStatus = status;
        FPid = -1;
        return true;
    }
    if (result < 0) {  // already reaped elsewhere (a clean-up of every process of a test)
        FPid = -1;
        return true;
    }
    // With WNOHANG, a result of 0 means the child is still running.
    return false;
}

bool ChildProcess::Running()
{
    return !Reap(WNOHANG);
}

std::optional<int> ChildProcess::WaitForEnd(int timeoutMs)
{
    // If the child was reaped elsewhere, FStatus stays unset and the result is nullopt, the same
    // as on a timeout.
    if (!WaitUntil([this] { return Reap(WNOHANG); }, timeoutMs))
        return std::nullopt;
    return FStatus;
}

void ChildProcess::Kill()
{
    if (Reap(WNOHANG))
        return;
    ::kill(FPid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait returns and leaves no zombie behind.
    Reap(0);
}

std::string DescribeStatus(std::optional<int> status)
{
    if (!status)
        return "still running";
    if (WIFEXITED(*status))
        return "exited with " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return "killed by signal " + std::to_string(WTERMSIG(*status));
    // Any other status is shown as its raw number.
    return "status " + std::to_string(*status);
}
