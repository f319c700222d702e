/*
 * Opens folders by descriptor, one name at a time from the home, refusing any step that is a link,
 * the wrong type, another user's, or writable by group or others. OpenHome starts the chain, Enter
 * opens each child relative to its parent's descriptor, and OpenFile and CheckEntries work inside
 * a proven folder. Each outcome becomes a Distrust whose kind stays kNone only when the entry
 * passed.
 */
#include "os/owned_folder.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

Distrust Failed(const QString& path, int error)
{
    Distrust distrust;
    distrust.kind = Distrust::kFailed;
    distrust.path = path;
    distrust.error = error;
    return distrust;
}

QString UserName(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// The user's alone: owned by the user and writable by nobody else.
Distrust Judge(const struct stat& info, const QString& path)
{
    Distrust distrust;
    distrust.path = path;
    // The permission bits are kept for the message even when the entry passes.
    distrust.mode = info.st_mode & 07777;
    if (info.st_uid != ::getuid()) {
        distrust.kind = Distrust::kOtherOwner;
        distrust.owner = UserName(info.st_uid);
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        distrust.kind = Distrust::kWritableByOthers;
    }
    return distrust;
}

// What the entry name in folder is, when it could not be opened as wanted.
Distrust DescribeEntry(int folder, const QByteArray& name, const QString& path, int error, bool wantFolder)
{
    // ENOENT alone means missing; any other error is explained by looking at the entry itself
    // without following a link.
    if (error == ENOENT) {
        Distrust distrust;
        distrust.kind = Distrust::kMissing;
        distrust.path = path;
        return distrust;
    }
    struct stat info {};
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Failed(path, error);
    Distrust distrust;
    distrust.path = path;
    if (S_ISLNK(info.st_mode)) {
        distrust.kind = Distrust::kSymbolicLink;
        QByteArray target(4096, '\0');
        // readlinkat adds no terminator, so only size bytes are taken; a failed read leaves the
        // target empty.
        const ssize_t size = ::readlinkat(folder, name.constData(), target.data(), target.size());
        distrust.linkTarget = size < 0 ? QString() : QFile::decodeName(target.left(size));
    } else if (wantFolder && !S_ISDIR(info.st_mode)) {
        distrust.kind = Distrust::kNotAFolder;
    } else if (!wantFolder && !S_ISREG(info.st_mode)) {
        distrust.kind = Distrust::kNotAFile;
    } else {
        // The entry has the wanted type, so the original errno (for example EACCES) is the reason.
        return Failed(path, error);
    }
    return distrust;
}

} // namespace

QString HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return QFile::decodeName(home);
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? QFile::decodeName(entry->pw_dir) : QString();
}

OwnedFolder::~OwnedFolder()
{
    if (FFd >= 0)
        ::close(FFd);
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : FFd(other.FFd), FPath(std::move(other.FPath))
{
    other.FFd = -1;
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept
{
    if (this != &other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = other.FFd;
        FPath = std::move(other.FPath);
        other.FFd = -1;
    }
    return *this;
}

Distrust OwnedFolder::Adopt(int fd, const QString& path)
{
    // Adopt owns fd on every path: each failure closes it, and assigning an empty object below
    // closes any descriptor held before the new one is taken.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return Failed(path, error);
    }
    Distrust distrust = Judge(info, path);
    if (distrust) {
        ::close(fd);
        return distrust;
    }
    *this = OwnedFolder();
    FFd = fd;
    FPath = path;
    return distrust;
}

Distrust OwnedFolder::OpenHome(const QString& path, OwnedFolder* home)
{
    // O_PATH needs no read permission and, lacking O_NOFOLLOW, follows links on the way to the
    // home and at the home itself.
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return DescribeEntry(AT_FDCWD, QFile::encodeName(path), path, errno, true);
    return home->Adopt(fd, path);
}

Distrust OwnedFolder::Enter(const QString& name, OwnedFolder* folder, std::optional<unsigned> makeMode) const
{
    const QByteArray native = QFile::encodeName(name);
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(FFd, native.constData(), kFlags);
    // EEXIST is tolerated because another process may make the folder between the two calls; the
    // second open then judges whatever is there.
    if (fd < 0 && errno == ENOENT && makeMode) {
        if (::mkdirat(FFd, native.constData(), *makeMode) != 0 && errno != EEXIST)
            return Failed(Path(name), errno);
        fd = ::openat(FFd, native.constData(), kFlags);
    }
    // A link cannot be opened through O_NOFOLLOW, so DescribeEntry looks at the entry itself and
    // reports kSymbolicLink.
    if (fd < 0)
        return DescribeEntry(FFd, native, Path(name), errno, true);
    return folder->Adopt(fd, Path(name));
}

Distrust OwnedFolder::CheckEntries() const
{
    // The folder's own descriptor is O_PATH and cannot be listed, so "." is opened again for
    // reading; fdopendir takes that descriptor over and closedir closes it.
    const int fd = ::openat(FFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Failed(FPath, errno);
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        const int error = errno;
        ::close(fd);
        return Failed(FPath, error);
    }
    Distrust distrust;
    // errno is reset before each readdir because a null return means either the end or an error,
    // told apart only by errno.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QString path = Path(QFile::decodeName(name));
        struct stat info {};
        // ELOOP and EINVAL only keep DescribeEntry from reporting kMissing; with wantFolder false
        // a fifo, socket or device comes out as kNotAFile. Subfolders are judged but not entered.
        if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            distrust = Failed(path, errno);
        else if (S_ISLNK(info.st_mode))
            distrust = DescribeEntry(fd, name, path, ELOOP, false);
        else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            distrust = DescribeEntry(fd, name, path, EINVAL, false);
        else
            distrust = Judge(info, path);
        if (distrust)
            break;
        errno = 0;
    }
    if (!distrust && errno != 0)
        distrust = Failed(FPath, errno);
    ::closedir(folder);
    return distrust;
}

Distrust OwnedFolder::OpenFile(const QString& name, int* fd) const
{
    const QByteArray native = QFile::encodeName(name);
    // Mode 0600 applies only when the file is made, so an existing file is judged by its own bits
    // below.
    const int opened = ::openat(FFd, native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (opened < 0)
        return DescribeEntry(FFd, native, Path(name), errno, false);
    struct stat info {};
    Distrust distrust;
    // The checks use the opened descriptor, so they judge the very file that was opened, whatever
    // the name points to later.
    if (::fstat(opened, &info) != 0)
        distrust = Failed(Path(name), errno);
    else if (!S_ISREG(info.st_mode))
        distrust = DescribeEntry(FFd, native, Path(name), EINVAL, false);
    else
        distrust = Judge(info, Path(name));
    if (distrust)
        ::close(opened);
    else
        *fd = opened;
    return distrust;
}

QString OwnedFolder::AccessPath() const
{
    // The path resolves through the open descriptor, so it stays valid only while this object
    // holds it.
    return QStringLiteral("/proc/self/fd/%1").arg(FFd);
}

} // namespace os
