#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <sys/types.h>

// Real files and real processes for the tests of the file hand-over and program starts.

// Polls condition (processing Qt events when an application object exists) until it holds or
// timeoutMs has passed; the limit only keeps a broken test from hanging.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

void WriteFile(const QString& path, const QByteArray& content, mode_t mode = 0644);
QByteArray ReadFile(const QString& path);
bool PathExists(const QString& path);

// A shell script that writes its current directory and its arguments, one a line, to the file
// markerName (relative to its current directory), complete or not at all.
QByteArray MarkerScript(const QString& markerName = QStringLiteral("started.txt"));

// A scratch directory that is the current directory for the lifetime of the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool isValid() const { return FDir.isValid(); }
    QString path() const { return FDir.path(); }
    QString filePath(const QString& name) const { return FDir.filePath(name); }

private:
    QTemporaryDir FDir;
    QString FPrevious;
};

// A child process started with posix_spawn; killed and reaped when the object ends.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // workingDir empty: the current one. stderrFile non-empty: standard error goes there.
    bool Start(const QString& program, const QStringList& arguments, const QString& workingDir = {},
               const QString& stderrFile = {});
    pid_t Pid() const { return FPid; }
    // Waits for the end; returns the wait status, or -1 when it did not end in time.
    int Wait(int timeoutMs = 30000);
    void Kill();

private:
    pid_t FPid = -1;
};
