#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>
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

// A process the test starts with posix_spawn; killed and reaped when the object ends, if it
// still runs. Limits on waits only keep a broken test from hanging.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // workingDir empty: the current one. logFile non-empty: standard output and error are
    // appended there and standard input is /dev/null. environment: the complete "NAME=value"
    // list; none: this process's own.
    bool Start(const QString& program, const QStringList& arguments, const QString& workingDir = {},
               const QString& logFile = {}, const std::optional<QStringList>& environment = std::nullopt);
    pid_t Pid() const { return FPid; }
    bool Running();
    // The wait status once it has ended; nullopt when it did not end within timeoutMs.
    std::optional<int> WaitForEnd(int timeoutMs = 90000);
    void Kill();

private:
    bool Reap(int options);

    pid_t FPid = -1;
    std::optional<int> FStatus;
};

// "exited with 0", "killed by signal 9", ... for messages.
std::string DescribeStatus(std::optional<int> status);

// The environment of this process as "NAME=value" entries.
QStringList InheritedEnvironment();
