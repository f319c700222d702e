#pragma once

#include <QString>

namespace os {

// A single-instance lock per user, named by the caller. Held until the process ends; never
// inherited by programs the process starts. Returns false when another process holds it.
bool CreateInstanceLock(const QString& name);

} // namespace os
