#pragma once

#include <QByteArray>
#include <QString>

// The update-needed command's work: download the new client and the updater from the service
// host, accept each only with a valid signature, and place them in the current directory for the
// updater. It blocks the calling thread for the transfers.

// Downloads serviceBaseUrl + "appupdate/ZorvikUP.zip" and "appupdate/ZorvikpatchUP.zip", each after
// its signature at the same address + ".minisig", into a temporary file that CheckDownloadedProgram
// (update_checks.h) must accept with publicKey (minisign's base64 key line). Only when both are
// good are they placed: "Zorvikpatch.exe" first, "Zorvik00.exe" last,
// each complete and executable before it appears under its name, so a "Zorvik00.exe" never stands
// without an updater beside it and the installed client is never touched.
// Returns true when both were placed. False on any failure; then nothing was placed, except when
// the old updater could not be removed: it is kept and the new client is placed for it to install.
// Every failure writes one quiet error-log record (LogUpdateFailure); why (if given) receives the
// same cause, for tests; the user is not told.
bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why = nullptr);
