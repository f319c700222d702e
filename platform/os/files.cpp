#include "os/files.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {
QByteArray Native(const QString& name)
{
    return name.toLocal8Bit();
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
        char link[300];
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

int RenameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    // A file system without the no-replace flag: a new link fails on an existing name too.
    if (link(from.constData(), to.constData()) != 0)
        return errno;
    if (unlink(from.constData()) != 0) {
        const int unlinkError = errno;
        unlink(to.constData());
        return unlinkError;
    }
    return 0;
}

int WriteAll(int fd, const char* data, qint64 left)
{
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        left -= written;
    }
    return 0;
}

// Writes, sets the mode, flushes and closes fd; the first error wins.
int FinishFile(int fd, const QByteArray& bytes, unsigned mode)
{
    int error = WriteAll(fd, bytes.constData(), bytes.size());
    if (!error && ::fchmod(fd, mode) != 0)
        error = errno;
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    return error;
}
} // namespace

int FileStatus(const QString& name)
{
    if (name.isEmpty())
        return ENOENT;
    struct stat info {};
    if (stat(Native(name).constData(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

int EntryStatus(const QString& name)
{
    if (name.isEmpty())
        return ENOENT;
    struct stat info {};
    if (lstat(Native(name).constData(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

int RemoveFileUnlessInUse(const QString& name)
{
    if (name.isEmpty())
        return ENOENT;
    const QByteArray native = Native(name);
    if (const int refusal = RemovalRefusal(native))
        return refusal;
    return unlink(native.constData()) == 0 ? 0 : errno;
}

int ReplaceFileUnlessInUse(const QString& replacement, const QString& replaced)
{
    if (replacement.isEmpty() || replaced.isEmpty())
        return ENOENT;
    const QByteArray to = Native(replaced);
    if (const int refusal = RemovalRefusal(to); refusal != 0 && refusal != ENOENT)
        return refusal;
    return rename(Native(replacement).constData(), to.constData()) == 0 ? 0 : errno;
}

int RenameNoReplace(const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty() || newName.isEmpty())
        return ENOENT;
    return RenameNoReplace(Native(oldName), Native(newName));
}

int RemoveFile(const QString& name)
{
    if (name.isEmpty())
        return ENOENT;
    return unlink(Native(name).constData()) == 0 ? 0 : errno;
}

int Rename(const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty() || newName.isEmpty())
        return ENOENT;
    return rename(Native(oldName).constData(), Native(newName).constData()) == 0 ? 0 : errno;
}

int FileMode(const QString& name, unsigned* mode)
{
    struct stat info {};
    if (name.isEmpty() || stat(Native(name).constData(), &info) != 0)
        return name.isEmpty() ? ENOENT : errno;
    *mode = info.st_mode & 07777;
    return 0;
}

NewFile::~NewFile()
{
    Abandon();
}

int NewFile::Create(const QString& name)
{
    Abandon();
    FWritten = FFlushed = 0;
    FName = Native(name);
    FFd = ::open(FName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return FFd < 0 ? errno : 0;
}

int NewFile::Write(const char* data, qint64 size)
{
    if (FFd < 0)
        return EBADF;
    if (const int error = WriteAll(FFd, data, size))
        return error;
    FWritten += size;
    // The disk gets each few megabytes while the rest still arrives, so that Finish's sync waits
    // for the last of them only. A hint: a failure here shows at the sync.
    constexpr qint64 kWritebackStep = 8 << 20;
    if (FWritten - FFlushed >= kWritebackStep) {
        ::sync_file_range(FFd, FFlushed, FWritten - FFlushed, SYNC_FILE_RANGE_WRITE);
        FFlushed = FWritten;
    }
    return 0;
}

int NewFile::Finish(unsigned mode)
{
    if (FFd < 0)
        return EBADF;
    int error = ::fchmod(FFd, mode) != 0 ? errno : 0;
    if (!error && ::fsync(FFd) != 0)
        error = errno;
    if (::close(FFd) != 0 && !error)
        error = errno;
    FFd = -1;
    if (error)
        ::unlink(FName.constData());
    return error;
}

void NewFile::Abandon()
{
    if (FFd < 0)
        return;
    ::close(FFd);
    FFd = -1;
    ::unlink(FName.constData());
}

int CreateFileComplete(const QString& name, const QByteArray& bytes, unsigned mode)
{
    const QFileInfo info(name);
    // Hidden while it is written, so nobody sees a half-written file.
    QByteArray temp = Native(info.absolutePath() + QStringLiteral("/.") + info.completeBaseName()
                             + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = FinishFile(fd, bytes, mode);
    if (!error)
        error = RenameNoReplace(temp, Native(name));
    if (error)
        ::unlink(temp.constData());
    return error;
}

unsigned NewFileMode()
{
    // Read, not set: umask() would change it for every thread while it is asked.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return 0666 & ~mask;
            }
        }
    }
    return 0644;
}

int MoveFileInto(const QString& file, const QString& name)
{
    const QByteArray to = QFile::encodeName(name);
    struct stat replaced {};
    const mode_t mode = ::stat(to.constData(), &replaced) == 0 ? (replaced.st_mode & 07777) : NewFileMode();
    const QByteArray from = QFile::encodeName(file);
    if (const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (::chmod(from.constData(), mode) != 0 || ::rename(from.constData(), to.constData()) != 0)
        return errno;
    SyncDirectory(QFileInfo(name).absolutePath());
    return 0;
}

void SyncDirectory(const QString& folder)
{
    const int fd = ::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString ErrorText(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

} // namespace os
