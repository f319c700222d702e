#pragma once

// Reads desktop entries back, independently of the code that writes them.

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>

#include <optional>
#include <ostream>

// Lets test failures show texts instead of bytes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Reads the [Desktop Entry] group: keys with their values unescaped.
inline QMap<QString, QString> ReadDesktopEntry(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<QString, QString> values;
    bool inGroup = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(u'[')) {
            inGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inGroup || eq < 0 || line.startsWith(u'#'))
            continue;
        QString value;
        const QString escaped = line.mid(eq + 1).trimmed();
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            QChar c = escaped.at(i);
            if (c == u'\\' && i + 1 < escaped.size()) {
                const QChar n = escaped.at(++i);
                c = n == u's' ? QChar(u' ') : n == u'n' ? QChar(u'\n') : n == u't' ? QChar(u'\t')
                  : n == u'r' ? QChar(u'\r') : n;
            }
            value += c;
        }
        values.insert(line.left(eq).trimmed(), value);
    }
    return values;
}

// The program of an Exec value that holds one argument in double quotes; nullopt if malformed.
inline std::optional<QString> ExecProgram(const QString& exec)
{
    if (exec.size() < 2 || exec.front() != u'"' || exec.back() != u'"')
        return std::nullopt;
    QString out;
    for (qsizetype i = 1; i + 1 < exec.size(); ++i) {
        QChar c = exec.at(i);
        if (c == u'"')
            return std::nullopt;
        if (c == u'\\') {
            if (i + 2 >= exec.size())
                return std::nullopt;
            c = exec.at(++i);
        } else if (c == u'%') {
            if (i + 2 >= exec.size() || exec.at(i + 1) != u'%')
                return std::nullopt;
            ++i;
        }
        out += c;
    }
    return out;
}

// Runs desktop-file-validate; returns its output when it rejects the file, empty when it accepts.
inline QString ValidationErrors(const QString& fileName)
{
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {fileName});
    if (!validate.waitForFinished(-1))
        return QStringLiteral("desktop-file-validate did not run: ") + validate.errorString();
    const QString output = QString::fromUtf8(validate.readAll());
    if (validate.exitStatus() != QProcess::NormalExit || validate.exitCode() != 0)
        return output.isEmpty() ? QStringLiteral("rejected") : output;
    return QString();
}
