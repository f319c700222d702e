#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTemporaryDir;
class QVBoxLayout;
class QWebEngineDownloadRequest;
class QWebEngineProfile;

// The names downloads are offered under in the save dialog.
namespace DownloadNames {

// The longest file name the file system takes, in bytes of UTF-8.
constexpr int kMaxBytes = 255;

// A name that a server or a page suggested, made a plain name to show and to save: no folder
// parts, no leading dots or blanks (a hidden file), control characters, line breaks and the marks
// that reorder text (bidirectional overrides, embeddings, isolates and marks) replaced by "_",
// and no longer than kMaxBytes, its extension kept.
QString Clean(const QString& suggested);

// stem + suffix, the stem shortened so that the whole takes no more than kMaxBytes (the whole
// cut when the suffix alone takes them).
QString Fit(const QString& stem, const QString& suffix);

// Where a file name's extension starts; a double extension such as ".tar.gz" counts whole.
qsizetype ExtensionAt(const QString& name);

} // namespace DownloadNames

enum class TDownloadState { Asking, Running, Completed, Failed, Cancelled };

// Files that pages offer, for every window of the profile. The transfer starts at once into a
// private staging folder while the user is asked where to save it (the answer must not be awaited
// inside the browser's callback); the file appears under the chosen name only when complete.
// A cancelled choice, a failure or an interruption leaves nothing behind. A file is never put
// under a name that another download still on its way has been given.
class DownloadManager : public QObject {
    Q_OBJECT
public:
    struct Download {
        QString fileName;     // the name the server suggested
        QString target;       // the chosen path; empty until chosen
        TDownloadState state = TDownloadState::Asking;
        QString failure;      // why it failed
        qint64 received = 0;
        qint64 total = -1;
    };

    // stagingRoot: where unfinished transfers are kept; the temporary folder when empty.
    DownloadManager(QWebEngineProfile* profile, const QString& stagingRoot = {});
    ~DownloadManager() override;

    // The manager of the current profile.
    static DownloadManager* Instance();

    // Downloads the user has chosen to keep, oldest first.
    QList<Download> Downloads() const;
    // The window that shows them; null before the first.
    QWidget* Window() const { return FWindow; }

    // The folder the save dialog opens at: the user's download folder.
    static QString DownloadFolder();

private:
    struct Entry;
    void Requested(QWebEngineDownloadRequest* request);
    void Ask(Entry* entry);
    void Finished(Entry* entry);
    void Interrupted(Entry* entry);
    void Commit(Entry* entry);
    void Placed(Entry* entry, const QString& error);
    void Fail(Entry* entry, const QString& why);
    void Show(Entry* entry);
    void Update(Entry* entry);
    void Drop(Entry* entry);
    bool Held(const QString& path, const Entry* except) const;
    QString FreePath(const QString& path, const Entry* except) const;

    QString FStagingRoot;
    QList<Entry*> FEntries;
    QPointer<QWidget> FWindow;
    QVBoxLayout* FRows = nullptr;
};
