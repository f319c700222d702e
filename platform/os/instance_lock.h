#pragma once

#include <QString>

namespace os {

// A single-instance lock per user, named by the caller. Held until the process ends; never
// inherited by programs the process starts. Returns false when another process holds it. It
// lives in a folder no other user can make first or write into: the user's runtime folder
// (XDG_RUNTIME_DIR, when it is the user's with mode 0700), else /tmp/zorvik-<uid> when that is
// the user's with mode 0700, else zorvik-<host name> in the user's cache folder.
bool CreateInstanceLock(const QString& name);

} // namespace os
