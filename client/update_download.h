#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QThread;

// The update-needed command's work: download the new client and the updater from the service
// host, accept each only with a valid signature, and place them in the current directory for the
// updater. Each file is written to a temporary name as it arrives, so memory use does not grow
// with its size.

// Where a download stands.
struct UpdateProgress {
    QString file;         // the download's name on the host: "ZorvikUP.zip" or "ZorvikpatchUP.zip"
    qint64 received = 0;  // bytes so far
    qint64 total = -1;    // the length the host announced; -1 when it announced none
};

struct UpdateOptions {
    qint64 maxBytes;  // a download larger than this is refused; the build setting by default
    // Called on the downloading thread as data arrives and at least once a second.
    std::function<void(const UpdateProgress&)> progress;
    // Set from any thread to stop: the transfer ends within a second and nothing is placed.
    const std::atomic<bool>* cancel = nullptr;

    UpdateOptions();
};

// Downloads serviceBaseUrl + "appupdate/ZorvikUP.zip" and "appupdate/ZorvikpatchUP.zip", each after
// its signature at the same address + ".minisig", verified against publicKey (minisign's base64
// key line). Only when both are good are they placed: "Zorvikpatch.exe" first, "Zorvik00.exe" last,
// each complete and executable before it appears under its name, so a "Zorvik00.exe" never stands
// without an updater beside it and the installed client is never touched.
// Returns true when both were placed. False on any failure or cancellation; then nothing was
// placed and no temporary file is left, except when the old updater could not be removed: it is
// kept and the new client is placed for it to install. Before anything is placed each download must
// pass CheckDownloadedProgram (update_checks.h). Every failure but a cancellation writes one quiet
// error-log record (LogUpdateFailure).
// why (if given) receives the cause, for logs and tests; the user is not told. cancelled (if
// given) tells whether options.cancel ended it. It blocks the calling thread for the transfers.
bool DownloadAndPlaceUpdate(const QString& serviceBaseUrl, const QByteArray& publicKey, QString* why = nullptr,
                            const UpdateOptions& options = {}, bool* cancelled = nullptr);

// The same work on a thread of its own, so the windows stay alive meanwhile. Progressed and
// Finished arrive on the thread that made the object.
class UpdateDownloadJob : public QObject {
    Q_OBJECT
public:
    UpdateDownloadJob(const QString& serviceBaseUrl, const QByteArray& publicKey, QObject* parent = nullptr);
    // Cancels a download still running and waits for its end (within a second).
    ~UpdateDownloadJob() override;

    void Start();
    // Stops the download; Finished follows with cancelled set, unless the files were already
    // being placed (then it ends as it would have).
    void Cancel();

signals:
    // At most about ten a second.
    void Progressed(const QString& file, qint64 received, qint64 total);
    void Finished(bool placed, bool cancelled, const QString& why);

private:
    QString FBaseUrl;
    QByteArray FPublicKey;
    std::atomic<bool> FCancel{false};
    QThread* FThread = nullptr;
};
