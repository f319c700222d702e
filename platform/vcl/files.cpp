/*
 * Wraps the os layer's file calls so that each one stores its error code (0 on success) as the
 * calling thread's last error and returns whether it was 0. GetLastError, SysErrorMessage and
 * LastErrorText read that value back.
 */
#include "vcl/files.h"
#include "os/files.h"

#include <cerrno>

const int ERROR_ACCESS_DENIED = EACCES;
const int ERROR_SHARING_VIOLATION = ETXTBSY;

namespace {
// Per thread, so one thread's failure never overwrites the error another thread is about to read.
thread_local int lastError = 0;

bool Succeeded(int error)
{
    lastError = error;
    return error == 0;
}
} // namespace

bool FileExists(const QString& fileName)
{
    return Succeeded(os::FileStatus(fileName));
}

bool DeleteFile(const QString& fileName)
{
    return Succeeded(os::RemoveFileUnlessInUse(fileName));
}

bool ReplaceFile(const QString& replacement, const QString& replaced)
{
    return Succeeded(os::ReplaceFileUnlessInUse(replacement, replaced));
}

bool RenameFile(const QString& oldName, const QString& newName)
{
    return Succeeded(os::RenameNoReplace(oldName, newName));
}

int GetLastError()
{
    return lastError;
}

void SetLastError(int error)
{
    lastError = error;
}

QString SysErrorMessage(int error)
{
    return os::ErrorText(error);
}

QString LastErrorText()
{
    return SysErrorMessage(lastError);
}
