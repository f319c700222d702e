#include "f_commfun.h"

#include "application.h"

#include <QFile>
#include <ctime>

namespace {
QString FormatNow(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
}
} // namespace

QString LogFileName(const QString& shortDate)
{
    QString date = shortDate;
    // The locale's short date often holds "/", which would make every record vanish.
    date.replace(QLatin1Char('/'), QLatin1Char('-'));
    date.remove(QChar(0));
    return QStringLiteral("./log/") + date + QStringLiteral(".log");
}

void WriteLog(const QString& text, int mode)
{
    if (mode != 1)
        Application->MessageBox(text + QStringLiteral("\n\n( Remind system manager the information )"),
                                QStringLiteral("Error"), MB_OK | MB_ICONERROR);

    QFile file(LogFileName(FormatNow("%x")));
    // The log directory is never created here: without it nothing is written.
    if (!file.open(QIODevice::Append))
        return;
    QString record = QStringLiteral("----------\n%1: %2: %3\n").arg(Application->Title, FormatNow("%X"), text);
    record.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    file.write(record.toUtf8());
}
