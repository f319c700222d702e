#include "vcl/browser.h"

#include "vcl/application.h"
#include "vcl/browser_dialogs.h"
#include "vcl/browser_profile.h"
#include "vcl/close_requests.h"
#include "vcl/form.h"
#include "product/product.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDialog>
#include <QEventLoop>
#include <QPrinter>
#include <QShortcut>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QDesktopServices>
#include <QFileInfo>
#include <QOpenGLWidget>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <utility>

namespace {
// Qt WebEngine reports no failure for frames inside a page. Chromium puts its error page into a
// frame whose load failed; a script of our own, in a world the page's scripts cannot reach, tells
// from inside every frame whether it holds that error page (and for which address) or a document.
// Its console messages carry a secret of this process, so a page cannot write one.
const QString& FrameReportKey()
{
    static const QString key = QString::number(QRandomGenerator::system()->generate64(), 36)
                               + QString::number(QRandomGenerator::system()->generate64(), 36);
    return key;
}

// A new window's page is kept hidden until a navigation in it has committed: Qt WebEngine 6.4
// ends the program when a window whose first document was written by its opener (window.open of
// "", about:blank or a javascript: address) draws before the engine has made the window's
// preferences, which it does when an error page commits. A hidden frame at a port that browsers
// never connect to fails at once, without a connection, and commits one.
const QString kCommitProbeUrl = QStringLiteral("http://127.0.0.1:1/");
const QString kCommitProbeScript = QStringLiteral(
    "(function () { var f = document.createElement('iframe'); f.style.display = 'none';"
    " f.onload = function () { f.remove(); }; f.src = '%1';"
    " (document.body || document.documentElement).appendChild(f); })();")
                                       .arg(kCommitProbeUrl);

// The address of a window that has no document of its own yet, however a page spelt it: with a
// query, a fragment or capitals ("about:blank?q", "ABOUT:BLANK") its load commits nothing either.
bool IsBlankAddress(const QUrl& url)
{
    return url.scheme() == QLatin1String("about") && url.path().compare(QLatin1String("blank"), Qt::CaseInsensitive) == 0;
}

const QString kFrameFailed = QStringLiteral(" frame-failed ");
const QString kFrameLoaded = QStringLiteral(" frame-loaded ");
const QString kPageCreated = QStringLiteral(" page-created");

// A script of ours, in a world the page's scripts cannot reach.
QWebEngineScript ReportScript(const QString& name, QWebEngineScript::InjectionPoint injectionPoint, bool subFrames,
                              const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(injectionPoint);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(subFrames);
    script.setSourceCode(source);
    return script;
}

// Tells when the top frame holds a new document, before any script of the page runs: the page
// being left runs on until then. Its message reaches the browser before any box the new page opens.
QWebEngineScript PageReportScript()
{
    return ReportScript(QStringLiteral("page-report"), QWebEngineScript::DocumentCreation, false,
                        QStringLiteral("console.log('%1%2');").arg(FrameReportKey(), kPageCreated));
}

QWebEngineScript FrameReportScript()
{
    // The error page keeps the failed address in its data as "failedUrl".
    return ReportScript(QStringLiteral("frame-report"), QWebEngineScript::DocumentReady, true, QStringLiteral(R"JS((function () {
  if (window === window.top) return;
  var key = '%1';
  if (location.href !== 'chrome-error://chromewebdata/') {
    console.log(key + '%3' + location.href);
    return;
  }
  var url = '';
  for (var i = 0; i < document.scripts.length && !url; ++i) {
    var found = /"failedUrl":("(?:[^"\\]|\\.)*")/.exec(document.scripts[i].text);
    if (found) { try { url = JSON.parse(found[1]); } catch (e) {} }
  }
  console.log(key + '%2' + url);
})();)JS").arg(FrameReportKey(), kFrameFailed, kFrameLoaded));
}

QString HttpStatusText(int status)
{
    return QStringLiteral("HTTP status %1").arg(status);
}

QString LoadFailureText(const QWebEngineLoadingInfo& info)
{
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
        return HttpStatusText(info.errorCode());
    if (!info.errorString().isEmpty())
        return info.errorString();
    return QStringLiteral("network error %1").arg(info.errorCode());
}

// Scheme, host and port, the port always written: credentials belong to one origin, and the
// prompt must not show two origins alike.
QString OriginOf(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    return origin.toString();
}
} // namespace

// Captions of the page's own script dialogs.
const QString kPageMessageCaption = QStringLiteral("来自网页的消息");

class BrowserPage : public QWebEnginePage {
public:
    BrowserPage(TCppWebBrowser* browser) : QWebEnginePage(TCppWebBrowser::Profile(), browser), FBrowser(browser)
    {
        connect(this, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
            // Never "continue anyway": the load ends with Chromium's error page.
            QWebEngineCertificateError refused = error;
            refused.rejectCertificate();
            FBrowser->RefuseCertificate(error.url(), error.description());
        });
        // Answered at once, so no page waits: nothing of the device or the desktop is handed out.
        connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
        });
        connect(this, &QWebEnginePage::authenticationRequired, this, [this](const QUrl& url, QAuthenticator* authenticator) {
            Authenticate({OriginOf(url), authenticator->realm(), false}, authenticator);
        });
        connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
                [this](const QUrl&, QAuthenticator* authenticator, const QString& proxyHost) {
                    Authenticate({proxyHost, authenticator->realm(), true}, authenticator);
                });
        connect(this, &QWebEnginePage::printRequested, FBrowser, [browser = FBrowser] {
            QTimer::singleShot(0, browser, [browser] {
                if (!browser->FPrinter)  // one print at a time
                    browser->RunPageDialog([browser] { browser->Print(); });
            });
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        return FBrowser->FireBeforeNavigate2(url, isMainFrame);
    }

    // Declined here so that every new window comes as a request, which tells whether the user
    // asked for it (TCppWebBrowser::NewWindowRequested).
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

    void javaScriptAlert(const QUrl&, const QString& msg) override
    {
        FBrowser->RunPageDialog([&] { Application->MessageBox(msg, kPageMessageCaption, MB_OK | MB_ICONWARNING); });
    }

    bool javaScriptConfirm(const QUrl&, const QString& msg) override
    {
        bool confirmed = false;
        FBrowser->RunPageDialog([&] { confirmed = Application->MessageBox(msg, kPageMessageCaption, MB_OKCANCEL | MB_ICONQUESTION) == IDOK; });
        return confirmed;
    }

    bool javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result) override
    {
        QString text = defaultValue;
        bool answered = false;
        FBrowser->RunPageDialog([&] { answered = BrowserDialogs::AskPrompt(FBrowser->window(), kPageMessageCaption, msg, text); });
        if (!answered)
            return false;
        *result = text;
        return true;
    }

    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList& acceptedMimeTypes) override
    {
        if (mode != FileSelectOpen && mode != FileSelectOpenMultiple)
            return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
        return BrowserDialogs::AskFiles(FBrowser->window(), mode == FileSelectOpenMultiple, acceptedMimeTypes);
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& sourceId) override
    {
        if (!FBrowser->FrameReport(message, sourceId))
            QWebEnginePage::javaScriptConsoleMessage(level, message, line, sourceId);
    }

private:
    // Qt WebEngine wants the answer before this returns, and a dialog's loop here would stall
    // every window. So the first challenge is declined at once (the page shows the server's
    // answer meanwhile), the prompt opens from the event loop, and the page is loaded again
    // with the typed credentials handed to the next challenge of the same host and realm only.
    void Authenticate(const CredentialsRequest& request, QAuthenticator* authenticator)
    {
        const auto& typed = FBrowser->FTypedCredentials;
        if (typed && typed->proxy == request.proxy && typed->origin == request.origin && typed->realm == request.realm) {
            authenticator->setUser(typed->user);
            authenticator->setPassword(typed->password);
            FBrowser->FTypedCredentials.reset();
            return;
        }
        FBrowser->FTypedCredentials.reset();
        *authenticator = QAuthenticator();
        FBrowser->PromptCredentials(request);
    }

    TCppWebBrowser* FBrowser;
};

std::function<void(const QString& text)> TCppWebBrowser::OnQuietLog;

QWebEngineProfile* TCppWebBrowser::Profile()
{
    return BrowserProfile::Current();
}

TCppWebBrowser::TCppWebBrowser(QWidget* parent) : QWebEngineView(parent)
{
    // Qt draws a window through OpenGL once a browser in it draws, and would then make the window
    // anew: a window mapped anew is activated by the window manager and takes the keyboard from
    // the window the user types in. A hidden OpenGL child makes it an OpenGL window from the start.
    (new QOpenGLWidget(this))->hide();
    static const bool closeRequestsWatched = (CloseRequests::OnBlockedRequest(&TCppWebBrowser::CloseRequestedUnderPageDialogs), true);
    Q_UNUSED(closeRequestsWatched);

    auto* page = new BrowserPage(this);
    setPage(page);
    setContextMenuPolicy(Qt::NoContextMenu);
    // The empty page's colour, until the page draws.
    QPalette blank = palette();
    blank.setColor(QPalette::Window, Qt::white);
    setPalette(blank);
    setAutoFillBackground(true);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    page->scripts().insert(FrameReportScript());
    page->scripts().insert(PageReportScript());

    auto* print = new QShortcut(QKeySequence::Print, this, this, &TCppWebBrowser::Print);
    print->setContext(Qt::WidgetWithChildrenShortcut);

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        if (FCancelledUrl.isEmpty())
            Fire([this] { if (OnProgressChange) OnProgressChange(0, 100); });
    });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int progress) {
        if (FCancelledUrl.isEmpty())
            Fire([this, progress] { if (OnProgressChange) OnProgressChange(progress, 100); });
    });
    connect(page, &QWebEnginePage::loadingChanged, this, &TCppWebBrowser::LoadingChanged);
    connect(page, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
        const QString reported = TitleFor(title, this->page()->url());
        Fire([this, reported] { if (OnTitleChange) OnTitleChange(reported); });
    });
    connect(page, &QWebEnginePage::newWindowRequested, this, &TCppWebBrowser::NewWindowRequested);
}

TCppWebBrowser::~TCppWebBrowser()
{
    // The page must go before the profile, and before the view it calls back into.
    delete page();
}

void TCppWebBrowser::Print()
{
    if (FPrinter)
        return;  // the page is being printed
    FPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
    FPrinter->setDocName(title());
    if (!BrowserDialogs::AskPrinter(window(), *FPrinter)) {
        FPrinter.reset();
        return;
    }
    const auto finished = [this](bool success) {
        FPrinter.reset();
        if (!success)
            Application->MessageBox(QStringLiteral("打印失败。"), product::kErrorCaption, MB_OK | MB_ICONERROR);
    };
    if (FPrinter->outputFormat() == QPrinter::PdfFormat && !FPrinter->outputFileName().isEmpty()) {
        // Chromium writes the PDF itself, with its text, instead of pictures of the pages.
        connect(page(), &QWebEnginePage::pdfPrintingFinished, this, [this, finished](const QString&, bool success) {
            disconnect(page(), &QWebEnginePage::pdfPrintingFinished, this, nullptr);
            finished(success);
        });
        page()->printToPdf(FPrinter->outputFileName(), FPrinter->pageLayout());
        return;
    }
    connect(this, &QWebEngineView::printFinished, this, [this, finished](bool success) {
        disconnect(this, &QWebEngineView::printFinished, this, nullptr);
        finished(success);
    });
    print(FPrinter.get());
}

namespace {
// A page's box while it is open: the browser whose page opened it, and the box once on the screen.
struct OpenPageDialog {
    QPointer<TCppWebBrowser> browser;
    QPointer<QWidget> box;
};
QList<OpenPageDialog*>& OpenPageDialogs()
{
    static QList<OpenPageDialog*> open;
    return open;
}
// A window whose close request came while page boxes were open; closed once they have ended.
QPointer<QWidget>& WindowToCloseAfterPageDialogs()
{
    static QPointer<QWidget> window;
    return window;
}
} // namespace

void TCppWebBrowser::RunPageDialog(const std::function<void()>& dialog)
{
    // One box of a page at a time: requests that come while one is open (a page's print requests
    // do not wait for the printing) are dropped.
    if (FPageDialogsBlocked || FPageDialogOpen)
        return;
    FPageDialogOpen = true;
    // A box that follows the answer to the page's last one at once is one in a row.
    const bool inARow = FPageDialogEnd.isValid() && FPageDialogEnd.elapsed() < kPageDialogGapMs;
    FPageDialogsInARow = inARow ? FPageDialogsInARow + 1 : 1;
    if (FPageDialogsInARow % kPageDialogsBeforeOffer == 0) {
        bool block = false;
        ShowPageBox([&] {
            block = Application->MessageBox(QStringLiteral("此网页接连弹出对话框。\n\n是否阻止此网页继续弹出对话框？"),
                                            kPageMessageCaption, MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
        });
        if (block)
            BlockPageDialogs(QStringLiteral("opened them in a row"));
    }
    if (!FPageDialogsBlocked)
        ShowPageBox(dialog);
    FPageDialogOpen = false;
    FPageDialogEnd.start();
}

void TCppWebBrowser::ShowPageBox(const std::function<void()>& dialog)
{
    OpenPageDialog open{this, nullptr};
    OpenPageDialogs().append(&open);
    // Runs first in the box's own loop, when the box is the modal window.
    QTimer boxShown;
    boxShown.setSingleShot(true);
    connect(&boxShown, &QTimer::timeout, this, [&open] { open.box = QApplication::activeModalWidget(); });
    boxShown.start(0);
    dialog();
    OpenPageDialogs().removeOne(&open);
    if (OpenPageDialogs().isEmpty())
        if (QPointer<QWidget> window = std::exchange(WindowToCloseAfterPageDialogs(), nullptr))
            QTimer::singleShot(0, window, [window] {
                // A window whose close is under way (its close question is open) answers this
                // request with that close.
                const auto* form = qobject_cast<TForm*>(window.data());
                if (window && !(form && form->Closing()))
                    window->close();
            });
}

void TCppWebBrowser::BlockPageDialogs(const QString& why)
{
    if (FPageDialogsBlocked)
        return;
    FPageDialogsBlocked = true;
    if (OnQuietLog)
        OnQuietLog(QStringLiteral("Dialogs blocked: a page of %1 %2").arg(page()->url().host(), why));
}

void TCppWebBrowser::CloseRequestedUnderPageDialogs(QWidget* window)
{
    // Qt drops a close request for a window that a box blocks, and a page that opens box after
    // box would keep the user from ever closing it: the open page boxes end as cancelled, their
    // pages open no more, and the window gets its close request once they are gone.
    if (OpenPageDialogs().isEmpty())
        return;  // blocked by a box of the program's own: that box is answered first
    WindowToCloseAfterPageDialogs() = window;
    for (OpenPageDialog* open : OpenPageDialogs()) {
        if (open->browser)
            open->browser->BlockPageDialogs(QStringLiteral("kept them open when a window was asked to close"));
        if (auto* box = qobject_cast<QDialog*>(open->box.data()))
            box->reject();
        else if (open->box)
            open->box->close();
    }
}

void TCppWebBrowser::PromptCredentials(const CredentialsRequest& request)
{
    if (FPromptOpen)
        return;  // one prompt at a time; the page is loaded again after it
    FPromptOpen = true;
    QTimer::singleShot(0, this, [this, request] {
        QString user, password;
        const bool signIn = BrowserDialogs::AskCredentials(window(), request, user, password);
        FPromptOpen = false;
        const std::optional<DeferredError> declined = std::exchange(FDeclinedLoad, std::nullopt);
        if (!signIn) {
            // The server's answer stays on screen, reported like any failed load; a window that
            // was closed meanwhile reports nothing.
            if (declined && !BrowserDialogs::Closing(this))
                Fire([&] {
                    if (OnLoadFailed)
                        OnLoadFailed(declined->url, HttpStatusText(declined->code));
                    if (OnNavigateError)
                        OnNavigateError(declined->url, declined->code);
                });
            return;
        }
        FTypedCredentials = TypedCredentials{request.proxy, request.origin, request.realm, user, password};
        page()->triggerAction(QWebEnginePage::ReloadAndBypassCache);
    });
}

void TCppWebBrowser::RefuseCertificate(const QUrl& url, const QString& description)
{
    const QString host = url.host();
    if (OnQuietLog)
        OnQuietLog(QStringLiteral("Certificate refused: %1: %2").arg(host, description));  // a query may carry a session
    if (FRefusedHosts.contains(host))
        return;  // one message for the resources of one host
    FRefusedHosts.append(host);
    QTimer::singleShot(0, this, [this, host, description] {
        Application->MessageBox(QStringLiteral("无法安全地连接到 %1，已拒绝连接。\n\n原因：该网站的安全证书不受信任（%2）。")
                                    .arg(host, description),
                                product::kErrorCaption, MB_OK | MB_ICONERROR);
        FRefusedHosts.removeOne(host);
        for (qsizetype i = 0; i < FAfterRefusal.size();) {
            if (FAfterRefusal[i].first == host)
                FireLater(FAfterRefusal.takeAt(i).second);
            else
                ++i;
        }
    });
}

void TCppWebBrowser::ReportNavigateError(const QUrl& url, int statusCode, const QString& why)
{
    auto report = [this, text = url.toString(), statusCode, why] {
        if (!why.isEmpty() && OnLoadFailed)
            OnLoadFailed(text, why);
        if (OnNavigateError)
            OnNavigateError(text, statusCode);
    };
    // A load that failed on a refused certificate is reported once the refusal has been read,
    // not in a second box on top of it.
    if (FRefusedHosts.contains(url.host()))
        FAfterRefusal.append({url.host(), std::move(report)});
    else
        FireLater(std::move(report));
}

void TCppWebBrowser::showEvent(QShowEvent* event)
{
    // QWebEngineView's own handler makes the page visible, which starts it with a blank document.
    QWidget::showEvent(event);
    if (FStarted)
        page()->setVisible(true);
}

void TCppWebBrowser::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (FStarted)
        page()->setVisible(false);
}

void TCppWebBrowser::Start()
{
    if (FStarted || FCommitProbe)
        return;  // a new window's page starts once a navigation in it has committed
    FStarted = true;
    // A visible page that has not been loaded is started by Qt with an empty document.
    if (isVisible())
        page()->setVisible(true);
}

void TCppWebBrowser::Fire(const std::function<void()>& event)
{
    if (Application)
        Application->HandleEvent(event);
    else
        event();
}

void TCppWebBrowser::FireLater(std::function<void()> event)
{
    QMetaObject::invokeMethod(this, [this, event = std::move(event)] { Fire(event); }, Qt::QueuedConnection);
}

QString TCppWebBrowser::TitleFor(const QString& title, const QUrl& pageUrl)
{
    // Chromium names an untitled page by its address without the scheme; report the address
    // itself, so that "the title is still an address" stays recognisable.
    const QString full = pageUrl.toString();
    const qsizetype schemeEnd = full.indexOf(QLatin1String("://"));
    if (schemeEnd <= 0)
        return title;
    const QString placeholder = full.mid(schemeEnd + 3);
    // A bare host ("http://127.0.0.1:8765/") loses its slash as well.
    if (title == placeholder || (pageUrl.path() == QLatin1String("/") && title + QLatin1Char('/') == placeholder))
        return full;
    return title;
}

bool TCppWebBrowser::FireBeforeNavigate2(const QUrl& url, bool isMainFrame)
{
    if (FCommitProbe && !isMainFrame && url == QUrl(kCommitProbeUrl))
        return true;
    if (isMainFrame && url.scheme() == QLatin1String("data") && std::exchange(FOwnPagePending, false))
        return true;  // our error page for an address that is no address, not a navigation of the page
    bool cancel = false;
    // The address as a page wrote it: Chromium escapes characters such as "|" that pages use.
    const QString text = url.toString(QUrl::DecodeReserved);
    Fire([&] { if (OnBeforeNavigate2) OnBeforeNavigate2(text, cancel); });
    if (cancel && isMainFrame)
        FCancelledUrl = url;
    if (!cancel) {
        if (isMainFrame) {
            FLetGoUrl = url;
            FLetGoEnded = false;
            FFrameNavigations.clear();
            FUnrequestedWindows = 0;
        } else {
            FFrameNavigations.append(url);
            if (FFrameNavigations.size() > 64)  // frames that never report (redirected away) age out
                FFrameNavigations.removeFirst();
        }
    }
    return !cancel;
}

bool TCppWebBrowser::FrameReport(const QString& message, const QString& sourceId)
{
    const QString& key = FrameReportKey();
    if (!sourceId.startsWith(QLatin1String("userscript:")) || !message.startsWith(key))
        return false;
    const QStringView rest = QStringView(message).mid(key.size());
    if (rest == kPageCreated) {
        // The boxes of the page that was left stay blocked until now.
        FPageDialogsBlocked = false;
        FPageDialogsInARow = 0;
        return true;
    }
    if (rest.startsWith(kFrameLoaded) || rest.startsWith(kFrameFailed))
        CommitSeen();
    if (rest.startsWith(kFrameLoaded)) {
        const QUrl loaded(rest.mid(kFrameLoaded.size()).toString());
        const qsizetype at = FFrameNavigations.lastIndexOf(loaded);
        if (at >= 0)
            FFrameNavigations.removeAt(at);
        return true;
    }
    if (!rest.startsWith(kFrameFailed))
        return false;
    QUrl failed(rest.mid(kFrameFailed.size()).toString());
    if (!failed.isEmpty()) {
        const qsizetype at = FFrameNavigations.lastIndexOf(failed);
        if (at >= 0)
            FFrameNavigations.removeAt(at);
    } else if (!FFrameNavigations.isEmpty()) {
        // The error page did not name the address: the latest frame navigation not seen to load.
        failed = FFrameNavigations.takeLast();
    }
    if (!failed.isEmpty() && failed != QUrl(kCommitProbeUrl))
        ReportNavigateError(failed, 0);
    return true;
}

void TCppWebBrowser::NewWindowRequested(QWebEngineNewWindowRequest& request)
{
    // A page opens only a few windows the user did not ask for (a click asks): a page that opens
    // windows in a loop would otherwise fill the screen and the memory.
    if (!request.isUserInitiated() && ++FUnrequestedWindows > kUnrequestedWindowsPerPage) {
        if (FUnrequestedWindows == kUnrequestedWindowsPerPage + 1 && OnQuietLog)
            OnQuietLog(QStringLiteral("New windows blocked: a page of %1 opened more than %2 without a click")
                           .arg(page()->url().host())
                           .arg(kUnrequestedWindowsPerPage));
        return;
    }
    // Chromium does not let a page open a data: address in a window of its own: it would stay empty.
    if (request.requestedUrl().scheme() == QLatin1String("data"))
        return;
    if (QWebEnginePage* target = FireNewWindow2()) {
        request.openIn(target);
        return;
    }
    // No window took the page: the desktop's browser shows web addresses.
    const QUrl url = request.requestedUrl();
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

QWebEnginePage* TCppWebBrowser::FireNewWindow2()
{
    if (!OnNewWindow2)
        return nullptr;
    TCppWebBrowser* target = nullptr;
    bool cancel = false;
    Fire([&] { OnNewWindow2(target, cancel); });
    if (cancel || !target)
        return nullptr;
    target->StartAdopted();
    return target->page();
}

void TCppWebBrowser::StartAdopted()
{
    if (FStarted || FCommitProbe)
        return;
    // Not on the screen either: a shown browser draws the page it is handed at once.
    hide();
    FCommitProbe = new QTimer(this);
    connect(FCommitProbe, &QTimer::timeout, this, &TCppWebBrowser::ProbeCommit);
    // The page is Qt's own only once this returns; a page that removes the probe gets another.
    QTimer::singleShot(0, this, &TCppWebBrowser::ProbeCommit);
    FCommitProbe->start(1000);
}

void TCppWebBrowser::ProbeCommit()
{
    page()->runJavaScript(kCommitProbeScript, QWebEngineScript::ApplicationWorld);
}

void TCppWebBrowser::CommitSeen()
{
    if (!FCommitProbe)
        return;
    delete FCommitProbe;
    FCommitProbe = nullptr;
    show();
    Start();
}

void TCppWebBrowser::LoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !IsBlankAddress(info.url()))
        CommitSeen();
    if (!FCancelledUrl.isEmpty()) {
        // A navigation cancelled by a handler is no error and no page load.
        if (info.url() == FCancelledUrl)
            FCancelledUrl.clear();
        return;
    }
    FLetGoEnded = true;
    const QString url = info.url().toString();
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && FPromptOpen && info.errorCode() == 401) {
        // Declined while the user is asked to sign in: an error only if the user cancels.
        FDeclinedLoad = DeferredError{url, info.errorCode()};
    } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        ReportNavigateError(info.url(), info.errorCode(), LoadFailureText(info));
    }
    Fire([this] { if (OnProgressChange) OnProgressChange(-1, 0); });
}

QUrl TCppWebBrowser::AddressOf(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    if (address.isValid() && !address.scheme().isEmpty())
        return address;
    ShowInvalidAddress(url);
    throw Exception(QStringLiteral("Invalid address: ") + url);
}

void TCppWebBrowser::Navigate(const QString& url)
{
    setUrl(AddressOf(url));
    Start();
}

void TCppWebBrowser::OpenFile(const QString& path)
{
    setUrl(QUrl::fromLocalFile(path));
    Start();
}

void TCppWebBrowser::ShowInvalidAddress(const QString& url)
{
    // Chromium drops an address it cannot parse and shows an empty page; a failed navigation
    // shows an error page, so this one does too.
    const QString page = QStringLiteral(
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>无法访问此网页</title><style>"
        "body{font-family:sans-serif;color:#202124;margin:15% 10% 0}h1{font-size:1.6em;font-weight:normal}"
        ".code{color:#5f6368;font-size:.85em}</style></head><body><h1>无法访问此网页</h1>"
        "<p>网址 <b>%1</b> 无效。</p><p class='code'>ERR_INVALID_URL</p></body></html>")
                             .arg(url.toHtmlEscaped());
    FOwnPagePending = true;
    setHtml(page, QUrl(QStringLiteral("about:blank")));
    Start();
}

void TCppWebBrowser::Stop()
{
    stop();
}

void TCppWebBrowser::EnsureRequested(const QString& url, int timeoutMs)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty())
        return;
    QEventLoop wait;
    QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
    if (FLetGoUrl == address) {
        if (FLetGoEnded || page()->url() == address)
            return;
        connect(page(), &QWebEnginePage::urlChanged, &wait, [&](const QUrl& now) {
            if (now == address)
                wait.quit();
        });
        connect(page(), &QWebEnginePage::loadingChanged, &wait, [&] {
            if (FLetGoEnded)
                wait.quit();
        }, Qt::QueuedConnection);
        wait.exec();
        return;
    }
    QWebEnginePage apart(Profile());
    connect(&apart, &QWebEnginePage::loadFinished, &wait, &QEventLoop::quit);
    apart.load(address);
    wait.exec();
}

void TCppWebBrowser::Navigate(const QString& url, const QByteArray& postData, const QString& headers)
{
    QWebEngineHttpRequest request(AddressOf(url), QWebEngineHttpRequest::Post);
    request.setPostData(postData);
    for (const QString& line : headers.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        request.setHeader(line.left(colon).trimmed().toLatin1(), line.mid(colon + 1).trimmed().toLatin1());
    }
    load(request);
    Start();
}
