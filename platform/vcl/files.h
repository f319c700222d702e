#pragma once

#include <QString>

// File services with the rules of the Windows file system that the programs rely on.
// Every function sets the calling thread's last error (an errno value, 0 on success).

// Last-error values that callers test for.
extern const int ERROR_ACCESS_DENIED;      // a read-only file
extern const int ERROR_SHARING_VIOLATION;  // the executable of a running process

// True for an existing file of any kind but a directory.
bool FileExists(const QString& fileName);

// Deletes a file. Refused (false, ERROR_SHARING_VIOLATION) while the file is the executable of a
// running process, and (false, ERROR_ACCESS_DENIED) when it is read-only, i.e. nobody may write it.
bool DeleteFile(const QString& fileName);

// Puts replacement in the place of replaced in one step, so that no moment is without a file
// there (the platform's move with replace). Refused, and nothing changes, where replaced could not
// be deleted (in use, read-only, a directory).
bool ReplaceFile(const QString& replacement, const QString& replaced);

// Renames a file; fails when newName already exists, never replacing it.
bool RenameFile(const QString& oldName, const QString& newName);

// The last error of this thread's file and process services, and its text.
int GetLastError();
QString SysErrorMessage(int error);
QString LastErrorText();

// Sets the last error; for the other services of this layer.
void SetLastError(int error);
