#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QUrl>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <optional>

class QPrinter;
class QTimer;
struct CredentialsRequest;
class QWebEngineProfile;

// The embedded browser control. Its events are the ones the windows answer; each runs through
// the application object's event handling, so a failure in a handler is shown, not thrown.
class TCppWebBrowser : public QWebEngineView {
    Q_OBJECT
public:
    explicit TCppWebBrowser(QWidget* parent = nullptr);
    ~TCppWebBrowser() override;

    // Before every navigation of every frame, server redirects included. Setting cancel stops it.
    std::function<void(const QString& url, bool& cancel)> OnBeforeNavigate2;
    // A page asks for a new window: the handler returns the browser that receives it in ppDisp.
    // Without a handler, new windows of web pages open in the desktop's default browser.
    std::function<void(TCppWebBrowser*& ppDisp, bool& cancel)> OnNewWindow2;
    // A navigation failed (not a cancelled one), of the top frame or of a frame inside the page.
    // statusCode is the HTTP status or a network error code; 0 for a frame, whose code is unknown.
    // It arrives from the event loop just after the browser reports the failure, so a handler
    // may show a message box without holding up the browser.
    std::function<void(const QString& url, int statusCode)> OnNavigateError;
    // The top frame's load failed (not a cancelled one); why is the browser's name for the cause
    // ("net::ERR_CONNECTION_REFUSED", "net::ERR_CERT_AUTHORITY_INVALID") or "HTTP status 500".
    // It arrives from the event loop just before the OnNavigateError of that load.
    std::function<void(const QString& url, const QString& why)> OnLoadFailed;
    // Load progress; progressMax 0 marks a finished load.
    std::function<void(int progress, int progressMax)> OnProgressChange;
    // The page title; the address itself, scheme included, until the page has a title of its own.
    std::function<void(const QString& title)> OnTitleChange;

    // Lets the page start: a browser on the screen gets its renderer process now, on an empty
    // document and without events, so that a navigation expected soon does not wait for it
    // (one not yet shown, when it is shown). Navigating starts it as well.
    void Start();

    // Navigates the top frame. An address that is no valid URL with a scheme (a local path
    // included) shows an error page and throws Exception.
    void Navigate(const QString& url);
    // Navigates with a POST body, sent byte for byte, and raw header text ("Name: value" lines).
    void Navigate(const QString& url, const QByteArray& postData, const QString& headers);
    // Opens a local file.
    void OpenFile(const QString& path);
    // Stops the page's loading, and what it still has on its way.
    void Stop();
    // Makes sure that the server has had the request for url, which Navigate(url) has asked for,
    // before the program goes on (it may be about to end): waits until that navigation's
    // document has arrived or its load has ended; when the page kept the navigation from going
    // out (its beforeunload handler was answered "stay"), requests url in the same session from a
    // page of its own, which no script of the page reaches, and waits for that. Runs the event
    // loop, for at most timeoutMs; does nothing for an address that is no address.
    void EnsureRequested(const QString& url, int timeoutMs);

    // The application's one browser profile (BrowserProfile), shared by every browser so that
    // pages can open windows in one another.
    static QWebEngineProfile* Profile();

    // Opens the print dialog for this browser's page and prints it unless cancelled; pages ask
    // for it with window.print(), the user with Ctrl+P.
    void Print();

    // Receives what the control writes to the error log without a message (a refused certificate).
    static std::function<void(const QString& text)> OnQuietLog;

    // The address text reported for a title (exposed for tests).
    static QString TitleFor(const QString& title, const QUrl& pageUrl);

protected:
    // A browser that has been asked for nothing shows an empty white area and starts no renderer
    // process, however long it is on the screen (Qt would start one for a blank document).
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class BrowserPage;
    // The URL of an address; for one that is no address, shows the error page and throws.
    QUrl AddressOf(const QString& url);
    void ShowInvalidAddress(const QString& url);
    bool FireBeforeNavigate2(const QUrl& url, bool isMainFrame);
    // Runs one of the page's own boxes (alert, confirm, prompt, print) unless this page's boxes
    // are blocked. After a few boxes in a row the user is offered to block the rest, until the
    // page is left.
    void RunPageDialog(const std::function<void()>& dialog);
    void ShowPageBox(const std::function<void()>& dialog);
    void BlockPageDialogs(const QString& why);
    // The desktop asked to close a window while page boxes blocked it.
    static void CloseRequestedUnderPageDialogs(QWidget* window);
    void NewWindowRequested(class QWebEngineNewWindowRequest& request);
    QWebEnginePage* FireNewWindow2();
    void LoadingChanged(const class QWebEngineLoadingInfo& info);
    bool FrameReport(const QString& message, const QString& sourceId);
    void StartAdopted();
    void ProbeCommit();
    void CommitSeen();
    void Fire(const std::function<void()>& event);
    void FireLater(std::function<void()> event);
    void RefuseCertificate(const QUrl& url, const QString& description);
    // why is empty for a frame inside the page.
    void ReportNavigateError(const QUrl& url, int statusCode, const QString& why = {});
    void PromptCredentials(const CredentialsRequest& request);

    QUrl FCancelledUrl;  // main-frame navigation that a handler cancelled, until its load stops
    QUrl FLetGoUrl;  // the last main-frame navigation let go
    bool FLetGoEnded = false;  // a load of the top frame has ended since
    bool FOwnPagePending = false;  // the error page of an invalid address is on its way
    bool FStarted = false;  // started, navigated, or handed to a page as its new window
    QTimer* FCommitProbe = nullptr;
    static constexpr int kUnrequestedWindowsPerPage = 5;
    int FUnrequestedWindows = 0;  // new windows the current page opened without the user's click
    static constexpr int kPageDialogsBeforeOffer = 5;
    static constexpr int kPageDialogGapMs = 2000;
    QElapsedTimer FPageDialogEnd;  // since the page's last box was answered
    int FPageDialogsInARow = 0;
    bool FPageDialogsBlocked = false;
    bool FPageDialogOpen = false;  // one of the page's boxes is open
    QList<QUrl> FFrameNavigations;  // accepted frame navigations of the current page not yet seen to load
    std::unique_ptr<QPrinter> FPrinter;  // the page being printed goes here until printing ends
    QStringList FRefusedHosts;  // hosts whose refused certificate is being reported
    QList<std::pair<QString, std::function<void()>>> FAfterRefusal;  // failed loads of such a host, reported after it
    struct TypedCredentials {
        bool proxy;
        QString origin, realm, user, password;
    };
    std::optional<TypedCredentials> FTypedCredentials;  // for the next challenge of that host and realm only
    bool FPromptOpen = false;
    struct DeferredError {
        QString url;
        int code;
    };
    std::optional<DeferredError> FDeclinedLoad;  // the page's 401 while the sign-in prompt is open
};
