#pragma once

#include <QString>

// File services with the rules of the Windows file system that the programs rely on.
// Every function sets the calling thread's last error (an errno value, 0 on success).

// True for an existing file of any kind but a directory.
bool FileExists(const QString& fileName);

// Deletes a file. Refused (false, ETXTBSY) while the file is the executable of a running
// process, and (false, EACCES) when it is read-only, i.e. nobody may write it.
bool DeleteFile(const QString& fileName);

// Renames a file; fails (EEXIST) when newName already exists, never replacing it.
bool RenameFile(const QString& oldName, const QString& newName);

// The last error of this thread's file and process services, and its text.
int GetLastError();
QString SysErrorMessage(int error);
QString LastErrorText();

// Sets the last error; for the other services of this layer.
void SetLastError(int error);
