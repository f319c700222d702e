#include "vcl/browser_downloads.h"

#include "vcl/browser_dialogs.h"
#include "vcl/browser_profile.h"
#include "os/files.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cerrno>
#include <memory>

namespace {
// Removes a staging folder now and once more a little later: Chromium may still close its file
// in there after it has reported the transfer as ended.
void RemoveStaging(std::unique_ptr<QTemporaryDir>& staging)
{
    if (!staging)
        return;
    const QString path = staging->path();
    staging.reset();
    QTimer::singleShot(2000, qApp, [path] { QDir(path).removeRecursively(); });
}
} // namespace

struct DownloadManager::Entry {
    Download info;
    QPointer<QWebEngineDownloadRequest> request;
    quint32 id = 0;
    bool dropped = false;  // the user declined it; removed once the transfer has stopped
    std::unique_ptr<QTemporaryDir> staging;
    ~Entry() { RemoveStaging(staging); }
    QString staged;
    QString proposed;  // offered in the save dialog while it is open
    bool transferEnded = false;
    bool interrupted = false;  // ended by an interruption, which is cancelled here
    bool placing = false;  // complete, being put under its name
    QWidget* row = nullptr;
    QLabel* status = nullptr;
    QProgressBar* bar = nullptr;
    QPushButton* button = nullptr;
};

namespace {
QString SizeText(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("?");
    if (bytes < 1024)
        return QStringLiteral("%1 字节").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}
// "name (n).ext" beside path.
QString NumberedPath(const QString& path, int n)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = DownloadNames::ExtensionAt(name);
    return info.dir().filePath(DownloadNames::Fit(name.left(dot), QStringLiteral(" (%1)").arg(n) + name.mid(dot)));
}

// A character that would break the name over lines, hide in it, or turn the text around it
// (U+202E makes "txt.sh" read "hs.txt").
bool Unprintable(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        break;
    }
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The first characters of text that take no more than maxBytes in UTF-8, never half a character.
QString CutToBytes(const QString& text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        bytes += QStringView(text).mid(end, units).toUtf8().size();
        if (bytes > maxBytes)
            break;
        end += units;
    }
    return text.left(end);
}

// The offered file name without the number Chromium adds for a file of that name in its download
// folder: the name is numbered here, against unfinished downloads as well.
QString OfferedName(const QWebEngineDownloadRequest& request)
{
    const QString name = request.downloadFileName();
    const QString suggested = QFileInfo(request.suggestedFileName()).fileName();
    const qsizetype dot = DownloadNames::ExtensionAt(name);
    static const QRegularExpression number(QStringLiteral(" \\(\\d+\\)$"));
    QString stem = name.left(dot);
    if (suggested.isEmpty() || stem.remove(number) + name.mid(dot) != suggested)
        return DownloadNames::Clean(name);
    return DownloadNames::Clean(suggested);
}
// Puts a finished download under its chosen name, on a thread of its own: renamed when the
// staging folder is on the same file system (no second copy, however large), else copied
// beside the target and renamed when complete. A replaced file's permissions are kept, as when
// it is overwritten. Returns the error text; empty when the file is in place.
QString PlaceDownload(const QString& staged, const QString& chosen)
{
    const QFileInfo chosenInfo(chosen);
    // A link the user chose is written through, as an overwrite would.
    const QString target = chosenInfo.isSymLink() && chosenInfo.exists() ? chosenInfo.canonicalFilePath() : chosen;
    if (const int error = os::MoveFileInto(staged, target); error != EXDEV)
        return error == 0 ? QString() : os::ErrorText(error);
    QFile source(staged);
    QSaveFile copy(target);
    bool ok = source.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly);
    while (ok && !source.atEnd()) {
        const QByteArray block = source.read(1 << 20);
        ok = !block.isEmpty() && copy.write(block) == block.size();
    }
    ok = ok && copy.commit();
    if (ok)
        return {};
    const QString error = source.error() != QFile::NoError ? source.errorString() : copy.errorString();
    copy.cancelWriting();
    return error;
}

QString ReasonText(const QWebEngineDownloadRequest& request)
{
    switch (request.interruptReason()) {
    case QWebEngineDownloadRequest::FileAccessDenied: return QStringLiteral("没有写入权限");
    case QWebEngineDownloadRequest::FileNoSpace: return QStringLiteral("磁盘空间不足");
    case QWebEngineDownloadRequest::FileTooLarge: return QStringLiteral("文件太大");
    case QWebEngineDownloadRequest::NetworkFailed:
    case QWebEngineDownloadRequest::NetworkDisconnected: return QStringLiteral("网络连接中断");
    case QWebEngineDownloadRequest::NetworkTimeout: return QStringLiteral("网络超时");
    case QWebEngineDownloadRequest::NetworkServerDown: return QStringLiteral("无法连接服务器");
    case QWebEngineDownloadRequest::ServerFailed:
    case QWebEngineDownloadRequest::ServerBadContent: return QStringLiteral("服务器出错");
    case QWebEngineDownloadRequest::ServerUnauthorized:
    case QWebEngineDownloadRequest::ServerForbidden: return QStringLiteral("服务器拒绝访问");
    default: return QStringLiteral("传输中断（%1）").arg(request.interruptReasonString());
    }
}
} // namespace

namespace DownloadNames {

qsizetype ExtensionAt(const QString& name)
{
    qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 4 && name.left(dot).endsWith(QLatin1String(".tar"), Qt::CaseInsensitive))
        dot -= 4;
    return dot > 0 ? dot : name.size();  // none, or a name that only starts with a dot
}

QString Fit(const QString& stem, const QString& suffix)
{
    const qsizetype room = kMaxBytes - suffix.toUtf8().size();
    if (room < 1)
        return CutToBytes(stem + suffix, kMaxBytes);
    return CutToBytes(stem, room) + suffix;
}

QString Clean(const QString& suggested)
{
    QString shown;
    shown.reserve(suggested.size());
    for (const char32_t c : suggested.toUcs4())
        shown += Unprintable(c) ? QStringLiteral("_") : QString::fromUcs4(&c, 1);
    // No folder parts, of either kind of separator.
    static const QRegularExpression separator(QStringLiteral("[/\\\\]"));
    QString plain = shown.section(separator, -1);
    while (plain.startsWith(u'.') || plain.startsWith(u' '))
        plain.remove(0, 1);
    if (plain.isEmpty())
        return QStringLiteral("download");
    const qsizetype dot = ExtensionAt(plain);
    return Fit(plain.left(dot), plain.mid(dot));
}

} // namespace DownloadNames

DownloadManager::DownloadManager(QWebEngineProfile* profile, const QString& stagingRoot)
    : QObject(profile), FStagingRoot(stagingRoot.isEmpty() ? QDir::tempPath() : stagingRoot)
{
    connect(profile, &QWebEngineProfile::downloadRequested, this, &DownloadManager::Requested);
}

DownloadManager::~DownloadManager()
{
    for (Entry* entry : FEntries) {
        if (entry->request && !entry->request->isFinished())
            entry->request->cancel();
        delete entry;
    }
    delete FWindow.data();
}

DownloadManager* DownloadManager::Instance()
{
    return BrowserProfile::Current()->findChild<DownloadManager*>(QString(), Qt::FindDirectChildrenOnly);
}

QString DownloadManager::DownloadFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

QList<DownloadManager::Download> DownloadManager::Downloads() const
{
    QList<Download> shown;
    for (const Entry* entry : FEntries)
        if (entry->row)
            shown.append(entry->info);
    return shown;
}

void DownloadManager::Requested(QWebEngineDownloadRequest* request)
{
    for (Entry* known : FEntries) {
        // Chromium takes up an interrupted transfer again on its own, from the start when the
        // server cannot continue it. The interruption is reported instead; a new try is the
        // user's to start. Not accepting the request ends it.
        if (known->id == request->id()) {
            Interrupted(known);
            return;
        }
    }
    auto* entry = new Entry;
    entry->id = request->id();
    entry->info.fileName = OfferedName(*request);
    entry->staging = std::make_unique<QTemporaryDir>(FStagingRoot + QStringLiteral("/download-XXXXXX"));
    if (!entry->staging->isValid()) {
        // Nowhere to keep the transfer: the user still learns of the file and why it failed.
        entry->transferEnded = true;
        entry->info.failure = QStringLiteral("无法创建临时文件");
        FEntries.append(entry);
        QTimer::singleShot(0, this, [this, entry] { Ask(entry); });
        return;
    }
    entry->request = request;
    entry->staged = entry->staging->filePath(QStringLiteral("download"));
    request->setDownloadDirectory(entry->staging->path());
    request->setDownloadFileName(QStringLiteral("download"));
    connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, entry] { Update(entry); });
    connect(request, &QWebEngineDownloadRequest::totalBytesChanged, this, [this, entry] { Update(entry); });
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, entry] { Finished(entry); });
    // An interruption (a full disk, a lost connection) does not finish a transfer: Chromium keeps
    // it to be taken up again.
    connect(request, &QWebEngineDownloadRequest::stateChanged, this, [this, entry] { Finished(entry); });
    request->accept();
    FEntries.append(entry);
    // The save dialog opens from the event loop, not inside the browser's callback.
    QTimer::singleShot(0, this, [this, entry] { Ask(entry); });
}

void DownloadManager::Ask(Entry* entry)
{
    QWidget* parent = nullptr;
    if (entry->request && entry->request->page())
        if (QWebEngineView* view = QWebEngineView::forPage(entry->request->page()))
            parent = view->window();
    entry->proposed = FreePath(QDir(DownloadFolder()).filePath(entry->info.fileName), entry);
    QString target = BrowserDialogs::AskSaveFile(parent, entry->proposed);
    if (!FEntries.contains(entry))
        return;  // the profile ended while the dialog was open
    entry->proposed.clear();
    if (target.isEmpty()) {
        Drop(entry);
        return;
    }
    // The dialog asks about files on disk only; a name another download will still write is
    // not given twice.
    if (Held(target, entry))
        target = FreePath(target, entry);
    entry->info.target = target;
    entry->info.state = TDownloadState::Running;
    Show(entry);
    if (!entry->info.failure.isEmpty())
        Fail(entry, entry->info.failure);
    else if (entry->transferEnded)
        Finished(entry);
}

void DownloadManager::Finished(Entry* entry)
{
    QWebEngineDownloadRequest* request = entry->request;
    const bool interrupted = request && request->state() == QWebEngineDownloadRequest::DownloadInterrupted;
    if (!request || !(request->isFinished() || interrupted))
        return;
    if (entry->placing || (entry->info.state != TDownloadState::Asking && entry->info.state != TDownloadState::Running))
        return;  // its end is being shown, or shown already
    if (entry->dropped) {
        request->disconnect(this);
        FEntries.removeOne(entry);
        delete entry;
        return;
    }
    if (interrupted && !entry->interrupted) {
        entry->interrupted = true;
        entry->info.failure = ReasonText(*request);
        request->cancel();  // no automatic new try
        if (!FEntries.contains(entry) || (entry->info.state != TDownloadState::Asking && entry->info.state != TDownloadState::Running))
            return;  // the cancel's own report ended it
    }
    entry->transferEnded = true;
    if (request->state() != QWebEngineDownloadRequest::DownloadCompleted && entry->info.failure.isEmpty()) {
        entry->info.failure = request->state() == QWebEngineDownloadRequest::DownloadCancelled
                                  ? QStringLiteral("已取消")
                                  : ReasonText(*request);
        RemoveStaging(entry->staging);
    }
    if (entry->info.state != TDownloadState::Running)
        return;  // still waiting for the user's choice
    if (entry->info.failure.isEmpty())
        Commit(entry);
    else
        Fail(entry, entry->info.failure);
}

void DownloadManager::Interrupted(Entry* entry)
{
    if (entry->dropped || entry->transferEnded)
        return;
    if (entry->request)
        entry->request->disconnect(this);
    entry->transferEnded = true;
    entry->info.failure = QStringLiteral("网络连接中断");
    if (entry->info.state == TDownloadState::Running)
        Fail(entry, entry->info.failure);
}

void DownloadManager::Commit(Entry* entry)
{
    // The windows go on meanwhile; a copy of gigabytes takes seconds.
    entry->placing = true;
    auto error = std::make_shared<QString>();
    QThread* placing = QThread::create([error, staged = entry->staged, target = entry->info.target] {
        *error = PlaceDownload(staged, target);
    });
    connect(placing, &QThread::finished, placing, &QObject::deleteLater);
    connect(placing, &QThread::finished, this, [this, entry, error] {
        if (FEntries.contains(entry))
            Placed(entry, *error);
    });
    placing->start();
}

void DownloadManager::Placed(Entry* entry, const QString& error)
{
    RemoveStaging(entry->staging);
    if (!error.isEmpty()) {
        Fail(entry, error);
        return;
    }
    entry->info.state = TDownloadState::Completed;
    entry->status->setText(QStringLiteral("下载完成：%1").arg(QFileInfo(entry->info.target).fileName()));
    entry->bar->setRange(0, 1);
    entry->bar->setValue(1);
    entry->button->setText(QStringLiteral("打开文件夹"));
    entry->button->disconnect();
    const QString folder = QFileInfo(entry->info.target).absolutePath();
    connect(entry->button, &QPushButton::clicked, this, [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
    FWindow->show();
    FWindow->raise();
}

void DownloadManager::Fail(Entry* entry, const QString& why)
{
    const bool cancelled = !entry->interrupted && entry->request && entry->request->state() == QWebEngineDownloadRequest::DownloadCancelled;
    entry->info.state = cancelled ? TDownloadState::Cancelled : TDownloadState::Failed;
    entry->info.failure = why;
    RemoveStaging(entry->staging);
    if (!entry->row)
        return;
    const QString name = QFileInfo(entry->info.target).fileName();
    entry->status->setText(cancelled ? QStringLiteral("下载已取消：%1").arg(name)
                                     : QStringLiteral("下载失败：%1（%2）").arg(name, why));
    entry->bar->hide();
    entry->button->hide();
    FWindow->show();
    FWindow->raise();
}

void DownloadManager::Drop(Entry* entry)
{
    if (entry->request && !entry->request->isFinished()) {
        // The staging folder goes once Chromium has stopped writing into it.
        entry->dropped = true;
        entry->request->cancel();
        return;
    }
    if (entry->request)
        entry->request->disconnect(this);
    FEntries.removeOne(entry);
    delete entry;
}

bool DownloadManager::Held(const QString& path, const Entry* except) const
{
    const QString wanted = QDir::cleanPath(path);
    for (const Entry* entry : FEntries) {
        if (entry == except || entry->dropped)
            continue;
        if (entry->info.state == TDownloadState::Asking && QDir::cleanPath(entry->proposed) == wanted)
            return true;
        if (entry->info.state == TDownloadState::Running && QDir::cleanPath(entry->info.target) == wanted)
            return true;
    }
    return false;
}

QString DownloadManager::FreePath(const QString& path, const Entry* except) const
{
    QString free = path;
    for (int n = 1; QFileInfo::exists(free) || Held(free, except); ++n)
        free = NumberedPath(path, n);
    return free;
}

void DownloadManager::Show(Entry* entry)
{
    if (!FWindow) {
        auto* window = new QWidget(nullptr, Qt::Window);
        // Closing it only hides it; it comes back with the next download.
        window->setWindowTitle(QStringLiteral("下载"));
        window->resize(460, 240);
        auto* scroll = new QScrollArea(window);
        scroll->setWidgetResizable(true);
        auto* list = new QWidget(scroll);
        FRows = new QVBoxLayout(list);
        FRows->addStretch(1);
        scroll->setWidget(list);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(scroll);
        FWindow = window;
    }
    entry->row = new QWidget;
    entry->status = new QLabel(QStringLiteral("正在下载：%1").arg(QFileInfo(entry->info.target).fileName()), entry->row);
    entry->bar = new QProgressBar(entry->row);
    entry->button = new QPushButton(QStringLiteral("取消"), entry->row);
    connect(entry->button, &QPushButton::clicked, this, [entry] {
        if (entry->request && !entry->request->isFinished())
            entry->request->cancel();
    });
    auto* line = new QHBoxLayout;
    line->addWidget(entry->bar, 1);
    line->addWidget(entry->button);
    auto* layout = new QVBoxLayout(entry->row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(entry->status);
    layout->addLayout(line);
    FRows->insertWidget(FRows->count() - 1, entry->row);
    Update(entry);
    FWindow->show();
}

void DownloadManager::Update(Entry* entry)
{
    if (entry->request) {
        entry->info.received = entry->request->receivedBytes();
        entry->info.total = entry->request->totalBytes();
    }
    if (!entry->bar || entry->info.state != TDownloadState::Running)
        return;
    if (entry->info.total > 0) {
        entry->bar->setRange(0, 1000);
        entry->bar->setValue(int(entry->info.received * 1000 / entry->info.total));
    } else {
        entry->bar->setRange(0, 0);  // size unknown: a busy bar
    }
    entry->bar->setFormat(SizeText(entry->info.received) + QStringLiteral(" / ") + SizeText(entry->info.total));
}
