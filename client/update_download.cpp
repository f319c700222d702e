#include "update_download.h"

#include "os/files.h"
#include "os/http.h"
#include "product/product.h"
#include "update_checks.h"
#include "vcl/files.h"

#include <QDir>
#include <QList>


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

// Fetches the signature first, so a host that publishes none fails before the program's transfer,
// then the program into its temporary file, which stays only when every check passes.
bool FetchChecked(const QString& baseUrl, const QString& publishedName, const QString& part, const QByteArray& publicKey,
                  QString* why)
{
    const QString url = baseUrl + QStringLiteral("appupdate/") + publishedName;
    const os::HttpResponse signature = os::HttpGet(url + QStringLiteral(".minisig"), kRequestHeaders);
    if (!signature.ok)
        return Fail(why, url + QStringLiteral(".minisig: ") + signature.error);
    const os::HttpResponse response = os::HttpGet(url, kRequestHeaders);
    if (!response.ok)
        return Fail(why, url + QStringLiteral(": ") + response.error);
    // A fresh executable file, flushed to disk; a file that cannot be written whole is removed.
    if (const int error = os::WriteNewFile(part, response.body, 0755))
        return Fail(why, QStringLiteral("%1: %2 cannot be written: %3").arg(url, part, os::ErrorText(error)));
    if (const QString problem = CheckDownloadedProgram(part, publishedName, signature.body, publicKey); !problem.isEmpty()) {
        os::RemoveFile(part);
        return Fail(why, url + QStringLiteral(": ") + problem);
    }
    return true;
}

bool PlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why)
{
    const QString clientPart = product::NewClientFile + QStringLiteral(".part");
    const QString updaterPart = product::UpdaterFile + QStringLiteral(".part");
    // Leftovers of an interrupted attempt.
    os::RemoveFile(clientPart);
    os::RemoveFile(updaterPart);

    if (!FetchChecked(serviceBaseUrl, ClientDownloadName, clientPart, publicKey, why))
        return false;
    if (!FetchChecked(serviceBaseUrl, UpdaterDownloadName, updaterPart, publicKey, why)) {
        os::RemoveFile(clientPart);
        return false;
    }
    const auto abandon = [&](const QString& text) {
        os::RemoveFile(clientPart);
        os::RemoveFile(updaterPart);
        return Fail(why, text);
    };

    // A new client may only appear beside a working updater, so a stale one leaves first.
    QString deleteError;
    if (FileExists(product::NewClientFile) && !DeleteFile(product::NewClientFile))
        deleteError = LastErrorText();
    if (FileExists(product::NewClientFile))
        return abandon(QStringLiteral("the earlier Zorvik00.exe cannot be removed: %1").arg(deleteError));

    bool updaterReplaced = true;
    QString updaterProblem;
    if (FileExists(product::UpdaterFile) && !DeleteFile(product::UpdaterFile))
        deleteError = LastErrorText();
    if (FileExists(product::UpdaterFile)) {
        // The old updater stays; it installs the new client as well.
        updaterReplaced = false;
        updaterProblem = QStringLiteral("the old Zorvikpatch.exe cannot be removed: %1").arg(deleteError);
        os::RemoveFile(updaterPart);
    } else if (!RenameFile(updaterPart, product::UpdaterFile)) {
        return abandon(QStringLiteral("Zorvikpatch.exe cannot be placed: %1").arg(LastErrorText()));
    }
    os::SyncDirectory(QStringLiteral("."));

    if (!RenameFile(clientPart, product::NewClientFile))
        return abandon(QStringLiteral("Zorvik00.exe cannot be placed: %1").arg(LastErrorText()));
    os::SyncDirectory(QStringLiteral("."));

    if (!updaterReplaced)
        return Fail(why, updaterProblem);
    if (why)
        why->clear();
    return true;
}
} // namespace

bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why)
{
    QString problem;
    if (PlaceUpdate(serviceBaseUrl, publicKey, &problem)) {
        if (why)
            why->clear();
        return true;
    }
    LogUpdateFailure(problem);
    if (why)
        *why = problem;
    return false;
}
