#include "desktop.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Escapes of a string value: backslash, control characters, and a leading blank that a reader
// would otherwise strip.
QString EscapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == u'\\')
            out += u"\\\\";
        else if (c == u'\n')
            out += u"\\n";
        else if (c == u'\t')
            out += u"\\t";
        else if (c == u'\r')
            out += u"\\r";
        else if (c == u' ' && i == 0)
            out += u"\\s";
        else
            out += c;
    }
    return out;
}

// One Exec argument in double quotes; '%' doubled so it is not read as a field code.
QString QuoteExecArgument(const QString& argument)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            out += u'\\';
        if (c == u'%')
            out += u'%';
        out += c;
    }
    out += u'"';
    return out;
}

bool WriteAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Moves a finished file to its name unless that name is taken.
bool RenameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a hard link also refuses an existing name.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

bool SessionBusAvailable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

// GNOME launches desktop-folder entries only when they carry this metadata. Without a session
// bus gio would start a bus of its own, and the mark could not be stored anyway.
void MarkTrusted(const QString& fileName)
{
    if (!SessionBusAvailable())
        return;
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return;
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(gio, {QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("string"), fileName,
                        QStringLiteral("metadata::trusted"), QStringLiteral("true")});
    if (!process.waitForStarted())
        return;
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}
} // namespace

QString DesktopDirectory()
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString desktop = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    if (desktop.isEmpty() || QDir::isRelativePath(desktop) || desktop == home)
        return QString();
    if (!QFileInfo(desktop).isDir())
        return QString();
    return desktop;
}

QString DesktopEntryFileName(const QString& folder, const QString& baseName)
{
    return folder + u'/' + baseName + QStringLiteral(".desktop");
}

QByteArray DesktopEntryText(const DesktopEntry& entry)
{
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Version=1.0\n"
                                  "Type=Application\n");
    text += QStringLiteral("Name=") + EscapeValue(entry.name) + u'\n';
    text += QStringLiteral("Comment=") + EscapeValue(entry.comment) + u'\n';
    text += QStringLiteral("Exec=") + EscapeValue(QuoteExecArgument(entry.program)) + u'\n';
    text += QStringLiteral("Path=") + EscapeValue(entry.workingDir) + u'\n';
    if (!entry.icon.isEmpty())
        text += QStringLiteral("Icon=") + EscapeValue(entry.icon) + u'\n';
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

bool CreateDesktopEntry(const QString& fileName, const DesktopEntry& entry)
{
    const QFileInfo info(fileName);
    const QByteArray target = QFile::encodeName(fileName);
    // Hidden while it is written, so no desktop shows a half-written entry.
    QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.completeBaseName()
                                        + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, DesktopEntryText(entry)) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || !RenameNoReplace(temp, target)) {
        ::unlink(temp.constData());
        return false;
    }
    MarkTrusted(fileName);
    return true;
}

bool ShortcutExists(const QString& fileName)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(fileName).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteShortcut(const QString& fileName, QString* errorText)
{
    if (::unlink(QFile::encodeName(fileName).constData()) == 0)
        return true;
    const int error = errno;
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(error));  // in the user's language
    return false;
}
