/*
 * Decides whether a downloaded program file may be placed. CheckDownloadedProgram runs four checks
 * in order: the name bound in the signature, the ELF identity, the original file name, then the
 * version. It returns the first problem, prefixed with the name of its check, or empty. The file
 * also writes quiet log records of failed updates and starts the updater.
 */
#include "update_checks.h"

#include "f_commfun.h"
#include "network_proxy.h"
#include "os/elf_file.h"
#include "os/signature.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/files.h"
#include "vcl/process.h"

#include <QFile>
#include <QThreadPool>
#include <QUrl>

namespace {

QString SignedNameProblem(const QString& publishedName, const QByteArray& trustedComment)
{
    // The name comes from the signature's trusted comment and is compared with the published name
    // as UTF-8 bytes. An empty result means the comment names no file.
    const QByteArray signedName = os::MinisignSignedFileName(trustedComment);
    if (signedName != publishedName.toUtf8()) {
        return signedName.isEmpty()
            ? QStringLiteral("the trusted comment names no file, %1 expected").arg(publishedName)
            : QStringLiteral("the signature was made for %1, not %2").arg(QString::fromUtf8(signedName), publishedName);
    }
    return {};
}

QString Describe(const os::ElfIdentity& id)
{
    return QStringLiteral("class %1, byte order %2, machine %3").arg(id.elfClass).arg(id.byteOrder).arg(id.machine);
}

QString ProgramProblem(const QString& path)
{
    // The download and the running executable (ExeName) are both read, so that the download can be
    // compared with the machine it must run on.
    const auto download = os::ReadElfIdentity(QFile::encodeName(path).constData());
    if (!download)
        return QStringLiteral("the download is not an ELF file");
    const auto running = os::ReadElfIdentity(QFile::encodeName(ExeName()).constData());
    if (!running)
        return QStringLiteral("the running client's executable cannot be read");
    if (!download->IsProgram())
        return QStringLiteral("the download is an ELF file of type %1, not an executable").arg(download->type);
    // The expected identity takes the running file's class, byte order and machine with the
    // download's own type. Equality therefore tests only those three fields, because IsProgram has
    // already judged the type.
    if (!(*download == os::ElfIdentity{running->elfClass, running->byteOrder, running->machine, download->type}))
        return QStringLiteral("the download is built for %1, this machine runs %2").arg(Describe(*download), Describe(*running));
    return {};
}

// The program a download must be, by the name it is published under.
QString ProgramPublishedAs(const QString& publishedName)
{
    // Any name other than the updater's download name maps to the client file.
    return publishedName == kUpdaterDownloadName ? product::kUpdaterFile : product::kClientFile;
}

// A file signed under the other program's name would replace the wrong program.
QString NameProblem(const QString& path, const QString& publishedName)
{
    const QString expected = ProgramPublishedAs(publishedName);
    const QString named = OriginalFileNameOf(path);
    // An empty OriginalFilename is refused as well, so a record without the field never passes.
    if (named.isEmpty())
        return QStringLiteral("the download names no program, %1 expected").arg(expected);
    if (named != expected)
        return QStringLiteral("the download is %1, not %2").arg(named, expected);
    return {};
}

// The download's version against the current one (whose kind names it in the text, "running
// version"); with equalRefused, the same version is refused as well.
QString VersionProblem(const QString& path, const QString& current, const QString& kind, bool equalRefused)
{
    const QString offered = AppVersionOf(path);
    if (offered.isEmpty())
        return QStringLiteral("the download carries no version record (%1 %2)").arg(kind, current);
    const std::optional<int> order = CompareFileVersions(offered, current);
    if (!order)
        return QStringLiteral("version %1 of the download cannot be compared with %2 %3").arg(offered, kind, current);
    if (*order < 0)
        return QStringLiteral("the download is version %1, older than %2 %3").arg(offered, kind, current);
    // With that 0, a client is refused, while an updater (equalRefused false) passes.
    if (*order == 0 && equalRefused)
        return QStringLiteral("the download is version %1, already this version").arg(offered);
    return {};
}

// A client is taken only when newer, or the host that offers the running version would have it
// download and restart without end. An updater must not go back behind the installed one; an
// installed updater without a record leaves nothing to compare.
QString VersionProblem(const QString& path, const QString& publishedName)
{
    if (publishedName != kUpdaterDownloadName)
        return VersionProblem(path, GetAppVersion(), QStringLiteral("running version"), true);
    // The installed updater is read by its plain file name, which is relative to the current
    // directory.
    const QString installed = AppVersionOf(product::kUpdaterFile);
    if (installed.isEmpty())
        return {};
    return VersionProblem(path, installed, QStringLiteral("installed updater version"), false);
}

} // namespace

QString CheckDownloadedProgram(const QString& path, const QString& publishedName, const QByteArray& trustedComment)
{
    // Each check returns early, so the checks after a failed one never run.
    if (const QString problem = SignedNameProblem(publishedName, trustedComment); !problem.isEmpty())
        return QStringLiteral("signature check: ") + problem;
    if (const QString problem = ProgramProblem(path); !problem.isEmpty())
        return QStringLiteral("program check: ") + problem;
    if (const QString problem = NameProblem(path, publishedName); !problem.isEmpty())
        return QStringLiteral("program check: ") + problem;
    if (const QString problem = VersionProblem(path, publishedName); !problem.isEmpty())
        return QStringLiteral("version check: ") + problem;
    return {};
}

void LogUpdateFailure(const QString& why)
{
    WriteLog(QStringLiteral("Update failed: ") + why, LogQuietly);
}

void LogCheckFailure(const QString& url, const QString& why)
{
    // A query may carry a session.
    const QString address = QUrl(url).toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    // The lambda holds copies of its texts, so it can outlive this call. The proxy lookup may read
    // files, so it runs on a pool thread. ProxyFor receives the full url, while the record gets
    // only the stripped address.
    QThreadPool::globalInstance()->start([url, address, why] {
        // Only the proxy's address field is logged. It is empty when the connection is direct, and
        // then no proxy suffix is added.
        const QString proxy = ProxyFor(url).address;
        LogUpdateFailure(address + QStringLiteral(": ") + why
                         + (proxy.isEmpty() ? QString() : QStringLiteral(" (through the proxy %1)").arg(proxy)));
    });
}

QString StartUpdater(const QString& context)
{
    if (ShellExecute(product::kUpdaterFile))
        return {};
    // The reason is taken right after the failed start, before the log write.
    const QString reason = product::kUpdaterFile + QStringLiteral(": ") + LastErrorText();
    LogUpdateFailure(context + reason);
    // The caller receives the reason without context, while the log record has context in front of
    // it.
    return reason;
}
