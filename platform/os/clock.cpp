/*
 * Formats the current local time with strftime into a 128-byte buffer; a result that does not fit
 * gives an empty string.
 */
#include "os/clock.h"

#include <ctime>

namespace os {

QString FormatLocalTime(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
}

} // namespace os
