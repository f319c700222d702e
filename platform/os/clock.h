#pragma once

#include <QString>

// The local clock.

namespace os {

// The current local time formatted by strftime's format, in the user's locale and time zone.
QString FormatLocalTime(const char* format);

} // namespace os
