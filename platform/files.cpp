#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
thread_local int lastError = 0;

QByteArray Native(const QString& name)
{
    return name.toLocal8Bit();
}

bool Fail(int error)
{
    lastError = error;
    return false;
}

bool IsDigits(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// Whether some process we can see runs the file with this device and inode as its executable.
// Processes of other users stay invisible to an unprivileged caller.
bool IsRunningExecutable(dev_t device, ino_t inode)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(proc)) {
        if (!IsDigits(entry->d_name))
            continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
        struct stat info {};
        // stat follows the link to the executable, also when its name was deleted meanwhile.
        if (stat(link, &info) == 0 && info.st_dev == device && info.st_ino == inode) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}
} // namespace

bool FileExists(const QString& fileName)
{
    if (fileName.isEmpty())
        return Fail(ENOENT);
    struct stat info {};
    if (stat(Native(fileName).constData(), &info) != 0)
        return Fail(errno);
    if (S_ISDIR(info.st_mode))
        return Fail(EISDIR);
    lastError = 0;
    return true;
}

namespace {
// 0 when the file at name may be removed, else why not: a directory, a read-only file, the
// executable of a running process, or a file that cannot be examined.
int RemovalRefusal(const QByteArray& name)
{
    struct stat info {};
    if (lstat(name.constData(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (S_ISREG(info.st_mode)) {
        if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return EACCES;
        if (IsRunningExecutable(info.st_dev, info.st_ino))
            return ETXTBSY;
    }
    return 0;
}
} // namespace

bool DeleteFile(const QString& fileName)
{
    if (fileName.isEmpty())
        return Fail(ENOENT);
    const QByteArray name = Native(fileName);
    if (const int refusal = RemovalRefusal(name))
        return Fail(refusal);
    if (unlink(name.constData()) != 0)
        return Fail(errno);
    lastError = 0;
    return true;
}

bool ReplaceFile(const QString& replacement, const QString& replaced)
{
    if (replacement.isEmpty() || replaced.isEmpty())
        return Fail(ENOENT);
    const QByteArray from = Native(replacement);
    const QByteArray to = Native(replaced);
    if (const int refusal = RemovalRefusal(to); refusal != 0 && refusal != ENOENT)
        return Fail(refusal);
    if (rename(from.constData(), to.constData()) != 0)
        return Fail(errno);
    lastError = 0;
    return true;
}

bool RenameFile(const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty() || newName.isEmpty())
        return Fail(ENOENT);
    const QByteArray from = Native(oldName);
    const QByteArray to = Native(newName);
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        lastError = 0;
        return true;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return Fail(error);
    // A file system without the no-replace flag: a new link fails on an existing name too.
    if (link(from.constData(), to.constData()) != 0)
        return Fail(errno);
    if (unlink(from.constData()) != 0) {
        const int unlinkError = errno;
        unlink(to.constData());
        return Fail(unlinkError);
    }
    lastError = 0;
    return true;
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
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

QString LastErrorText()
{
    return SysErrorMessage(lastError);
}
