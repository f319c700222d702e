#pragma once

#include <QString>

// Shared routines of the client's windows.

// The one error-log routine. Mode 1 is quiet (log record only); any other mode first shows the
// text in an error dialog. Records go to ./log/<short date>.log when that directory exists.
void WriteLog(const QString& text, int mode);

// The log file name for a short-date text: characters that a file name cannot hold are replaced.
QString LogFileName(const QString& shortDate);
