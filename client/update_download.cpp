#include "update_download.h"

#include "http.h"
#include "signature.h"

#include <QDir>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QList<QByteArray> kRequestHeaders = {
    "Accept: text/html, */*",
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)",
};

bool Fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

QString SystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// ---- File services with the platform's rules (a regular file only exists, the executable of a
// running process cannot be deleted, a rename never replaces).

bool FileExists(const char* name)
{
    struct stat st {};
    return ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRunningExecutable(const char* name)
{
    struct stat file {};
    if (::stat(name, &file) != 0)
        return false;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        struct stat exe {};
        const QByteArray link = QStringLiteral("/proc/%1/exe").arg(pid).toLocal8Bit();
        if (::stat(link.constData(), &exe) == 0 && exe.st_dev == file.st_dev && exe.st_ino == file.st_ino)
            return true;
    }
    return false;
}

bool DeleteFile(const char* name)
{
    if (IsRunningExecutable(name)) {
        errno = ETXTBSY;
        return false;
    }
    return ::unlink(name) == 0;
}

bool RenameFile(const char* from, const char* to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

// ----

// Makes the renames done so far durable before the next step relies on them.
void SyncCurrentDirectory()
{
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes bytes to a fresh file named name, executable and flushed to disk.
bool WriteProgram(const char* name, const QByteArray& bytes, QString* why)
{
    ::unlink(name);  // our own leftover from an interrupted attempt
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        return Fail(why, QStringLiteral("%1 cannot be created: %2").arg(QString::fromLatin1(name), SystemError()));
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        if (ok) {
            data += written;
            left -= written;
        }
    }
    ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        errno = savedErrno;
        const QString text = QStringLiteral("%1 cannot be written: %2").arg(QString::fromLatin1(name), SystemError());
        ::unlink(name);
        return Fail(why, text);
    }
    return true;
}

bool FetchSigned(const QString& url, const QByteArray& publicKey, QByteArray& program, QString* why)
{
    HttpResponse response = HttpGet(url, kRequestHeaders);
    if (!response.ok)
        return Fail(why, url + QStringLiteral(": ") + response.error);
    const HttpResponse signature = HttpGet(url + QStringLiteral(".minisig"), kRequestHeaders);
    if (!signature.ok)
        return Fail(why, url + QStringLiteral(".minisig: ") + signature.error);
    QString problem;
    if (!VerifyMinisignSignature(response.body, signature.body, publicKey, &problem))
        return Fail(why, url + QStringLiteral(": ") + problem);
    program = std::move(response.body);
    return true;
}
} // namespace

bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why)
{
    static constexpr char kClientPart[] = "Zorvik00.exe.part";
    static constexpr char kUpdaterPart[] = "Zorvikpatch.exe.part";

    QByteArray client;
    QByteArray updater;
    if (!FetchSigned(serviceBaseUrl + QStringLiteral("appupdate/ZorvikUP.zip"), publicKey, client, why))
        return false;
    if (!FetchSigned(serviceBaseUrl + QStringLiteral("appupdate/ZorvikpatchUP.zip"), publicKey, updater, why))
        return false;

    if (!WriteProgram(kClientPart, client, why))
        return false;
    if (!WriteProgram(kUpdaterPart, updater, why)) {
        ::unlink(kClientPart);
        return false;
    }
    const auto abandon = [&](const QString& text) {
        ::unlink(kClientPart);
        ::unlink(kUpdaterPart);
        return Fail(why, text);
    };

    // A new client may only appear beside a working updater, so a stale one leaves first.
    if (FileExists(kNewClientFile))
        DeleteFile(kNewClientFile);
    if (FileExists(kNewClientFile))
        return abandon(QStringLiteral("the earlier Zorvik00.exe cannot be removed: %1").arg(SystemError()));

    bool updaterReplaced = true;
    QString updaterProblem;
    if (FileExists(kUpdaterFile))
        DeleteFile(kUpdaterFile);
    if (FileExists(kUpdaterFile)) {
        // The old updater stays; it installs the new client as well.
        updaterReplaced = false;
        updaterProblem = QStringLiteral("the old Zorvikpatch.exe cannot be removed: %1").arg(SystemError());
        ::unlink(kUpdaterPart);
    } else if (!RenameFile(kUpdaterPart, kUpdaterFile)) {
        return abandon(QStringLiteral("Zorvikpatch.exe cannot be placed: %1").arg(SystemError()));
    }
    SyncCurrentDirectory();

    if (!RenameFile(kClientPart, kNewClientFile))
        return abandon(QStringLiteral("Zorvik00.exe cannot be placed: %1").arg(SystemError()));
    SyncCurrentDirectory();

    if (!updaterReplaced)
        return Fail(why, updaterProblem);
    if (why)
        why->clear();
    return true;
}
