#include "os/process.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace os {
namespace {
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
    signal(SIGXFSZ, SIG_DFL);
    execve(path, argv, environ);
    ChildFailed(reportFd, errno);
    _exit(127);
}

} // namespace

// Double fork: the program is a grandchild in its own session, so neither the end of the
// starter nor a signal to the starter's process group reaches it, and it leaves no zombie.
int StartDetached(const QString& program, const QStringList& arguments)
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
        return errno;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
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
    return got == sizeof error ? error : 0;
}

void IgnoreFileSizeLimitSignal()
{
    signal(SIGXFSZ, SIG_IGN);
}

void ReturnLargeBlocksOnFree()
{
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);  // a fixed bound: the C library no longer raises it
}

QString OwnExecutableDir()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString OwnExecutable()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

int BecomeProgram(const QString& folder, const QString& file, const QString& shownName)
{
    if (chdir(QFile::encodeName(folder).constData()) != 0)
        return errno;
    // Found in the folder just entered, not by its path again.
    const QByteArray path = "./" + QFile::encodeName(file);
    QByteArray name = QFile::encodeName(shownName);
    char* const argv[] = {name.data(), nullptr};
    execv(path.constData(), argv);
    return errno;
}

} // namespace os
