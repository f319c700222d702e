#pragma once

#include "vcl/form.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
class TCppWebBrowser;
class TLabel;
class TApplicationEvents;
class UpdateDownloadJob;
struct TMessage;

// The login window: welcome page, password check, update check, and the command URLs that the
// service host's pages steer the client with.
class Tfm_login : public TForm {
    Q_OBJECT
public:
    explicit Tfm_login(QWidget* owner);

    TCppWebBrowser* IE1;
    QWidget* Panel1;
    QLabel* Label1;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QToolButton* SpeedButton1;
    QLabel* Label2;
    QPushButton* Button2;
    QWidget* Panel2;
    TLabel* status;
    TApplicationEvents* ApplicationEvents1;

    QString FServerUrl;

    // Handlers the controls are wired to; each calls the function named for what it does.
    void Button1Click();
    void Edit1KeyDown(int key);
    void Label2Click();
    void IE1BeforeNavigate2(const QString& URL, bool& Cancel);
    void IE1ProgressChange(int progress, int progressMax);
    void IE1TitleChange(const QString& title);
    void ApplicationEvents1Message(TMessage& message, bool& handled);
    void SpeedButton1Click();
    void Button2Click();
    void PostForm(TCppWebBrowser* browser, const QString& url, const QByteArray& body);

protected:
    void FormShow() override;
    void FormClose(TCloseAction& action) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SignIn();
    void OpenVendorWebsite();
    void CheckForUpdates();
    void ReadServerUrl();
    void UpdateNeeded();
    void UpdateDownloaded(bool placed, bool cancelled);
    void UpdateComplete();
    void OpenWaitingDialog();
    void CloseWaitingDialog();
    // The check's answer is no longer awaited; with ignoreLateAnswers, what still arrives for it
    // is ignored until the next check.
    void EndCheck(bool ignoreLateAnswers);
    void WaitingDialogClosed();
    void CheckAnswerOverdue();
    void CheckRequestFailed(const QString& url, const QString& why);
    // A check or download that did not end in an update leaves the window as the start-up showed it.
    void ShowStartPageAgain();

    UpdateDownloadJob* FUpdate = nullptr;  // the update download under way
    bool FChecking = false;      // a check's answer is awaited
    bool FCheckEnded = false;    // the last check or download ended without an answer that counts
                                 // (closed, failed, overdue): what still arrives for it is ignored
    bool FPageLoading = false;   // IE1 is loading a page
    bool FWelcomePageShown = false;  // the start-up sequence showed the welcome page
    QMetaObject::Connection FStartPageAfterLoad;  // the start page is shown again once this load ends
    QTimer* FCheckLimit;         // how long a check's answer may take to arrive
};

extern Tfm_login* fm_login;
