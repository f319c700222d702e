#pragma once

#include <QByteArray>
#include <QString>

#include "program_version.h"

#include <optional>

// Checks of a downloaded program before it may be placed for the updater, and the error-log
// record of a failed update.

// The names the two programs are published under on the service host.
inline const QString kClientDownloadName = QStringLiteral("ZorvikUP.zip");
inline const QString kUpdaterDownloadName = QStringLiteral("ZorvikpatchUP.zip");

// Why the complete download at path, published as publishedName, may not be placed; empty when it
// may. Its signature has been verified already; trustedComment is that signature's trusted comment.
// In this order:
// - signature: the trusted comment names the file the signature was made for ("file:" +
//   publishedName), so that a signature of one program cannot pass for the other;
// - program: the file is an ELF executable of the running client's class, byte order and machine,
//   and its version record names the program published under that name (OriginalFilename
//   "Zorvik.exe" for ZorvikUP.zip, "Zorvikpatch.exe" for ZorvikpatchUP.zip);
// - version: a client is newer than the running client; an updater is not older than the installed
//   "Zorvikpatch.exe" of the current directory (when that carries a version record).
// The text names the check that failed ("signature check: ...").
QString CheckDownloadedProgram(const QString& path, const QString& publishedName, const QByteArray& trustedComment);

// Writes the quiet error-log record of a failed update: "Update failed: " + why, where why names
// the address, the HTTP status or network error, or the check that failed.
void LogUpdateFailure(const QString& why);

// The same record for an update check whose request to url failed: "Update failed: " + url
// (without its query) + ": " + why, followed by the proxy the desktop's configuration gives for
// url when there is one (never its credentials). That lookup may take long, so it runs, and the
// record is written, on a thread of the application's pool.
void LogCheckFailure(const QString& url, const QString& why);

// Starts "Zorvikpatch.exe" of the current directory, which takes the update over. When it cannot
// start, the quiet record above says so after context, and the reason for the user is returned
// ("Zorvikpatch.exe: " + the system's text); empty when it started.
QString StartUpdater(const QString& context);
