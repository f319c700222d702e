#include "update_download.h"

#include "files.h"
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
    QString deleteError;
    if (FileExists(QString::fromLatin1(kNewClientFile)) && !DeleteFile(QString::fromLatin1(kNewClientFile)))
        deleteError = LastErrorText();
    if (FileExists(QString::fromLatin1(kNewClientFile)))
        return abandon(QStringLiteral("the earlier Zorvik00.exe cannot be removed: %1").arg(deleteError));

    bool updaterReplaced = true;
    QString updaterProblem;
    if (FileExists(QString::fromLatin1(kUpdaterFile)) && !DeleteFile(QString::fromLatin1(kUpdaterFile)))
        deleteError = LastErrorText();
    if (FileExists(QString::fromLatin1(kUpdaterFile))) {
        // The old updater stays; it installs the new client as well.
        updaterReplaced = false;
        updaterProblem = QStringLiteral("the old Zorvikpatch.exe cannot be removed: %1").arg(deleteError);
        ::unlink(kUpdaterPart);
    } else if (!RenameFile(QString::fromLatin1(kUpdaterPart), QString::fromLatin1(kUpdaterFile))) {
        return abandon(QStringLiteral("Zorvikpatch.exe cannot be placed: %1").arg(LastErrorText()));
    }
    SyncCurrentDirectory();

    if (!RenameFile(QString::fromLatin1(kClientPart), QString::fromLatin1(kNewClientFile)))
        return abandon(QStringLiteral("Zorvik00.exe cannot be placed: %1").arg(LastErrorText()));
    SyncCurrentDirectory();

    if (!updaterReplaced)
        return Fail(why, updaterProblem);
    if (why)
        why->clear();
    return true;
}
