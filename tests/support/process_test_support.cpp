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
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QByteArray MarkerScript(const QString& markerName)
{
    const QByteArray name = markerName.toUtf8();
    return "#!/bin/sh\n"
           "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + name + ".part'\n"
           "mv '" + name + ".part' '" + name + "'\n";
}

ScratchDir::ScratchDir() : FPrevious(QDir::currentPath())
{
    if (FDir.isValid())
        QDir::setCurrent(FDir.path());
}

ScratchDir::~ScratchDir()
{
    QDir::setCurrent(FPrevious);
    // Read-only leftovers must not keep the directory from being removed.
    const QString root = FDir.path();
    ::chmod(QFile::encodeName(root).constData(), 0755);
    for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden))
        ::chmod(QFile::encodeName(entry.absoluteFilePath()).constData(), 0755);
}

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Start(const QString& program, const QStringList& arguments, const QString& workingDir,
                         const QString& stderrFile)
{
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray dir = QFile::encodeName(workingDir);
    if (!workingDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    const QByteArray errorFile = QFile::encodeName(stderrFile);
    if (!stderrFile.isEmpty())
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        FPid = -1;
        return false;
    }
    return true;
}

int ChildProcess::Wait(int timeoutMs)
{
    if (FPid <= 0)
        return -1;
    int status = -1;
    const bool ended = WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, timeoutMs);
    if (!ended)
        return -1;
    FPid = -1;
    return status;
}

void ChildProcess::Kill()
{
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
}
