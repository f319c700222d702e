#include "update_download.h"

#include "os/files.h"
#include "os/http.h"
#include "os/signature.h"
#include "product/product.h"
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

// Writes a fresh executable file, flushed to disk; our own leftover of that name goes first.
bool WriteProgram(const QString& name, const QByteArray& bytes, QString* why)
{
    os::RemoveFile(name);
    if (const int error = os::WriteNewFile(name, bytes, 0755))
        return Fail(why, QStringLiteral("%1 cannot be written: %2").arg(name, os::ErrorText(error)));
    return true;
}

bool FetchSigned(const QString& url, const QByteArray& publicKey, QByteArray& program, QString* why)
{
    os::HttpResponse response = os::HttpGet(url, kRequestHeaders);
    if (!response.ok)
        return Fail(why, url + QStringLiteral(": ") + response.error);
    const os::HttpResponse signature = os::HttpGet(url + QStringLiteral(".minisig"), kRequestHeaders);
    if (!signature.ok)
        return Fail(why, url + QStringLiteral(".minisig: ") + signature.error);
    QString problem;
    if (!os::VerifyMinisignSignature(response.body, signature.body, publicKey, &problem))
        return Fail(why, url + QStringLiteral(": ") + problem);
    program = std::move(response.body);
    return true;
}
} // namespace

bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why)
{
    const QString clientPart = product::NewClientFile + QStringLiteral(".part");
    const QString updaterPart = product::UpdaterFile + QStringLiteral(".part");

    QByteArray client;
    QByteArray updater;
    if (!FetchSigned(serviceBaseUrl + QStringLiteral("appupdate/ZorvikUP.zip"), publicKey, client, why))
        return false;
    if (!FetchSigned(serviceBaseUrl + QStringLiteral("appupdate/ZorvikpatchUP.zip"), publicKey, updater, why))
        return false;

    if (!WriteProgram(clientPart, client, why))
        return false;
    if (!WriteProgram(updaterPart, updater, why)) {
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
