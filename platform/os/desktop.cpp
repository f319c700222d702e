#include "os/desktop.h"

#include "os/files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

namespace os {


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

bool SessionBusAvailable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

// GNOME launches desktop-folder entries only when they carry this metadata. Without a session
// bus gio would start a bus of its own, and the mark could not be stored anyway. Nothing waits
// for gio (it talks to the desktop's services, which may be slow to answer).
void MarkTrusted(const QString& fileName)
{
    if (!SessionBusAvailable())
        return;
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return;
    QProcess process;
    process.setProgram(gio);
    process.setArguments({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("string"), fileName,
                          QStringLiteral("metadata::trusted"), QStringLiteral("true")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.startDetached();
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
    if (!entry.windowClass.isEmpty())
        text += QStringLiteral("StartupWMClass=") + EscapeValue(entry.windowClass) + u'\n';
    return text.toUtf8();
}

bool CreateDesktopEntry(const QString& fileName, const DesktopEntry& entry)
{
    if (CreateFileComplete(fileName, DesktopEntryText(entry), 0755) != 0)
        return false;
    MarkTrusted(fileName);
    return true;
}

bool ShortcutExists(const QString& fileName)
{
    return EntryStatus(fileName) == 0;
}

bool DeleteShortcut(const QString& fileName, QString* errorText)
{
    const int error = RemoveFile(fileName);
    if (error && errorText)
        *errorText = ErrorText(error);
    return error == 0;
}

} // namespace os
