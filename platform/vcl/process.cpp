/*
 * Resolves a program's path and hands it to Start. Start refuses, with ENOENT, any path that
 * FileExists rejects; otherwise it starts the program detached and stores the os result as the
 * last error.
 */
#include "vcl/process.h"
#include "os/process.h"

#include "vcl/files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cerrno>

namespace {
bool Start(const QString& path, const QStringList& arguments)
{
    // A directory or a missing name is reported as a missing file, like Windows does.
    if (!FileExists(path)) {
        SetLastError(ENOENT);
        return false;
    }
    const int error = os::StartDetached(path, arguments);
    SetLastError(error);
    return error == 0;
}
} // namespace

bool ShellExecute(const QString& file)
{
    if (file.isEmpty())
        return Start(QString(), {});
    return Start(QFileInfo(file).absoluteFilePath(), {});
}

bool CreateProcess(const QString& commandLine)
{
    QStringList words = QProcess::splitCommand(commandLine);
    if (words.isEmpty())
        return Start(QString(), {});
    const QString name = words.takeFirst();
    QString path;
    // Any slash makes the name a path, resolved against the current directory.
    if (name.contains(QLatin1Char('/'))) {
        path = QFileInfo(name).absoluteFilePath();
    } else {
        // A bare name is tried in the executable's directory, then in the current one; if neither
        // holds it, path stays empty for Start.
        for (const QString& dir : {os::OwnExecutableDir(), QDir::currentPath()}) {
            const QString candidate = dir + QLatin1Char('/') + name;
            if (FileExists(candidate)) {
                path = candidate;
                break;
            }
        }
    }
    return Start(path, words);
}
