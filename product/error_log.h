#pragma once

#include <QFile>
#include <QString>

// The error log that both programs write: ./log/<short date>.log under the current directory,
// one record per failure. The log directory is never created: without it nothing is written.
namespace product {

// The log file name for a short-date text: characters that a file name cannot hold are replaced.
inline QString ErrorLogFileName(const QString& shortDate)
{
    QString date = shortDate;
    // The locale's short date often holds "/", which would make every record vanish.
    date.replace(QLatin1Char('/'), QLatin1Char('-'));
    date.remove(QChar(0));
    return QStringLiteral("./log/") + date + QStringLiteral(".log");
}

// Appends one record "----------\n<title>: <time>: <text>\n", line feeds stored as CR LF.
inline void AppendErrorLogRecord(const QString& shortDate, const QString& time, const QString& title, const QString& text)
{
    QFile file(ErrorLogFileName(shortDate));
    if (!file.open(QIODevice::Append))
        return;
    QString record = QStringLiteral("----------\n%1: %2: %3\n").arg(title, time, text);
    record.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    file.write(record.toUtf8());
}

} // namespace product
