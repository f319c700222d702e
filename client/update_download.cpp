#include "update_download.h"

#include "network_proxy.h"
#include "os/files.h"
#include "os/http.h"
#include "os/signature.h"
#include "product/product.h"
#include "settings.h"
#include "update_checks.h"
#include "vcl/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <memory>

namespace {
const QList<QByteArray> kRequestHeaders = {
    "Accept: text/html, */*",
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)",
};
constexpr qint64 kMaxSignatureBytes = 64 * 1024;

bool Fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

// One program on its way from the host to its temporary file.
struct Download {
    QString name;  // on the host: "ZorvikUP.zip"
    QString url;
    QString part;  // the temporary file beside its final name
    os::MinisignVerifier verifier;
};

class Fetcher {
public:
    Fetcher(const QByteArray& publicKey, const UpdateOptions& options) : FPublicKey(publicKey), FOptions(options) {}

    bool Cancelled() const { return FOptions.cancel && FOptions.cancel->load(); }

    // The signature first: a host without one fails before the program is asked for. Then the
    // program into its temporary file, hashed on the way.
    bool Fetch(Download& d, QString* why)
    {
        QByteArray signature;
        os::HttpStream signatureStream;
        signatureStream.receive = [&signature](const char* data, qint64 size) {
            signature.append(data, qsizetype(size));
            return true;
        };
        signatureStream.progress = [this](qint64, qint64) { return !Cancelled(); };
        const QString signatureUrl = d.url + QStringLiteral(".minisig");
        os::HttpGetOptions small;
        small.maxBodyBytes = kMaxSignatureBytes;
        small.proxy = ProxyFor(signatureUrl);  // asked here, on the download's thread
        const os::HttpStreamResult got = os::HttpGetStream(signatureUrl, kRequestHeaders, signatureStream, small);
        if (!got.ok)
            return Fail(why, signatureUrl + QStringLiteral(": ") + got.error);
        QString problem;
        if (!d.verifier.Begin(signature, FPublicKey, &problem))
            return Fail(why, d.url + QStringLiteral(": signature check: ") + problem);

        os::RemoveFile(d.part);  // our own leftover of that name goes first
        os::NewFile file;
        if (const int error = file.Create(d.part))
            return Fail(why, QStringLiteral("%1: %2 cannot be written: %3").arg(d.url, d.part, os::ErrorText(error)));
        int writeError = 0;
        QElapsedTimer sinceReport;
        os::HttpStream stream;
        stream.receive = [&](const char* data, qint64 size) {
            if ((writeError = file.Write(data, size)))
                return false;
            d.verifier.Update(data, size);
            return true;
        };
        stream.progress = [&](qint64 received, qint64 total) {
            if (FOptions.progress && (!sinceReport.isValid() || sinceReport.elapsed() >= 100 || received == total)) {
                sinceReport.start();
                FOptions.progress({d.name, received, total});
            }
            return !Cancelled();
        };
        os::HttpGetOptions large;
        large.maxBodyBytes = FOptions.maxBytes;
        large.proxy = ProxyFor(d.url);
        const os::HttpStreamResult result = os::HttpGetStream(d.url, kRequestHeaders, stream, large);
        if (!result.ok) {
            file.Abandon();
            if (writeError)
                return Fail(why, QStringLiteral("%1: %2 cannot be written: %3").arg(d.url, d.part, os::ErrorText(writeError)));
            return Fail(why, d.url + QStringLiteral(": ") + result.error);
        }
        if (FOptions.progress)
            FOptions.progress({d.name, result.received, result.received});
        if (const int error = file.Finish(0755))
            return Fail(why, QStringLiteral("%1: %2 cannot be written: %3").arg(d.url, d.part, os::ErrorText(error)));
        if (!CheckDownload(d, why)) {
            os::RemoveFile(d.part);
            return false;
        }
        return true;
    }

private:
    // Every download passes here complete, in its temporary file, before anything is placed:
    // the signature hashed on the way, then the checks of a program that may be installed (its
    // signature bound to its name, an executable of this machine that is the program of that
    // name, a newer client, no older updater).
    static bool CheckDownload(Download& d, QString* why)
    {
        QString problem;
        if (!d.verifier.Finish(d.part, &problem))
            return Fail(why, d.url + QStringLiteral(": signature check: ") + problem);
        problem = CheckDownloadedProgram(d.part, d.name, d.verifier.TrustedComment());
        if (!problem.isEmpty())
            return Fail(why, d.url + QStringLiteral(": ") + problem);
        return true;
    }

    QByteArray FPublicKey;
    const UpdateOptions& FOptions;
};

// Puts both verified programs in place: the updater first, so that a new client never stands
// without one. The temporary files are gone afterwards.
bool Place(const QString& clientPart, const QString& updaterPart, QString* why)
{
    const auto abandon = [&](const QString& text) {
        os::RemoveFile(clientPart);
        os::RemoveFile(updaterPart);
        return Fail(why, text);
    };

    // A new client may only appear beside a working updater, so a stale one leaves first.
    QString deleteError;
    if (FileExists(product::kNewClientFile) && !DeleteFile(product::kNewClientFile))
        deleteError = LastErrorText();
    if (FileExists(product::kNewClientFile))
        return abandon(QStringLiteral("the earlier Zorvik00.exe cannot be removed: %1").arg(deleteError));

    bool updaterReplaced = true;
    QString updaterProblem;
    if (FileExists(product::kUpdaterFile) && !DeleteFile(product::kUpdaterFile))
        deleteError = LastErrorText();
    if (FileExists(product::kUpdaterFile)) {
        // The old updater stays; it installs the new client as well.
        updaterReplaced = false;
        updaterProblem = QStringLiteral("the old Zorvikpatch.exe cannot be removed: %1").arg(deleteError);
        os::RemoveFile(updaterPart);
    } else if (!RenameFile(updaterPart, product::kUpdaterFile)) {
        return abandon(QStringLiteral("Zorvikpatch.exe cannot be placed: %1").arg(LastErrorText()));
    }
    os::SyncDirectory(QStringLiteral("."));

    if (!RenameFile(clientPart, product::kNewClientFile))
        return abandon(QStringLiteral("Zorvik00.exe cannot be placed: %1").arg(LastErrorText()));
    os::SyncDirectory(QStringLiteral("."));

    if (!updaterReplaced)
        return Fail(why, updaterProblem);
    return true;
}
} // namespace

UpdateOptions::UpdateOptions() : maxBytes(ZORVIK_UPDATE_MAX_BYTES) {}

namespace {
bool FetchAndPlace(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why,
                   const UpdateOptions& options, bool* cancelled)
{
    Download client;
    client.name = kClientDownloadName;
    client.url = serviceBaseUrl + QStringLiteral("appupdate/") + client.name;
    client.part = product::kNewClientFile + QStringLiteral(".part");
    Download updater;
    updater.name = kUpdaterDownloadName;
    updater.url = serviceBaseUrl + QStringLiteral("appupdate/") + updater.name;
    updater.part = product::kUpdaterFile + QStringLiteral(".part");

    // Leftovers of an interrupted attempt.
    os::RemoveFile(client.part);
    os::RemoveFile(updater.part);

    Fetcher fetcher(publicKey, options);
    const auto stopped = [&] {
        os::RemoveFile(client.part);
        os::RemoveFile(updater.part);
        if (cancelled)
            *cancelled = true;
        return Fail(why, QStringLiteral("cancelled"));
    };
    if (!fetcher.Fetch(client, why))
        return fetcher.Cancelled() ? stopped() : false;
    if (!fetcher.Fetch(updater, why)) {
        os::RemoveFile(client.part);
        return fetcher.Cancelled() ? stopped() : false;
    }
    if (fetcher.Cancelled())
        return stopped();
    return Place(client.part, updater.part, why);
}
} // namespace

bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why,
                            const UpdateOptions& options, bool* cancelled)
{
    bool stopped = false;
    QString problem;
    const bool placed = FetchAndPlace(serviceBaseUrl, publicKey, &problem, options, &stopped);
    if (!placed && !stopped)
        LogUpdateFailure(problem);
    if (cancelled)
        *cancelled = stopped;
    if (why)
        *why = placed ? QString() : problem;
    return placed;
}

UpdateDownloadJob::UpdateDownloadJob(const QString& serviceBaseUrl, const QByteArray& publicKey, QObject* parent)
    : QObject(parent), FBaseUrl(serviceBaseUrl), FPublicKey(publicKey)
{
}

UpdateDownloadJob::~UpdateDownloadJob()
{
    Cancel();
    if (FThread) {
        FThread->wait();
        delete FThread;
    }
}

void UpdateDownloadJob::Start()
{
    if (FThread)
        return;
    FThread = QThread::create([this] {
        UpdateOptions options;
        options.cancel = &FCancel;
        options.progress = [this](const UpdateProgress& p) { emit Progressed(p.file, p.received, p.total); };
        QString why;
        bool cancelled = false;
        const bool placed = DownloadAndPlaceUpdate(FBaseUrl, FPublicKey, &why, options, &cancelled);
        emit Finished(placed, cancelled, why);
    });
    FThread->start();
}

void UpdateDownloadJob::Cancel()
{
    FCancel = true;
}
