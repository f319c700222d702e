#pragma once

#include <QString>

#include <optional>

// The version record of a program file, as the client, the updater's checks and the per-user
// launcher read and compare it.

// The FileVersion text of an executable's version information, empty when it cannot be read. The
// callers' buffers held 64 characters with the terminating zero, so a longer text is cut to its
// first 63 bytes (never inside a multi-byte character).
QString AppVersionOf(const QString& executablePath);

// The program an executable file was built as, from its version information ("Zorvik.exe"); empty
// when its record names none (records of older builds) or it has none.
QString OriginalFileNameOf(const QString& executablePath);

// Orders two FileVersion texts of dot-separated numbers ("1.0.7.0"; missing parts count as 0):
// negative, 0 or positive as a is older, the same or newer than b. Empty when either text is not
// such a version.
std::optional<int> CompareFileVersions(const QString& a, const QString& b);
