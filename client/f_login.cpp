#include "f_login.h"

#include "accedb.h"
#include "browser_host.h"
#include "desktop_shortcut.h"
#include "f_commfun.h"
#include "f_waitingmsg.h"
#include "password.h"
#include "services.h"
#include "update_checks.h"
#include "update_download.h"
#include "os/http.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/application_events.h"
#include "vcl/browser.h"
#include "vcl/controls.h"
#include "vcl/process.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

Tfm_login* fm_login = nullptr;

namespace {
const QString kSelectConfig = QStringLiteral("select top 1 * from BMConfig");
const QString kLoginCaption = QStringLiteral("欢迎使用QelvoVIP客户服务系统");

QString WelcomePageUrl()
{
    return ServiceBaseUrl() + QStringLiteral("plugin/vipwelc.asp");
}

QString CheckUrl()
{
    return ServiceBaseUrl() + QStringLiteral("system/chkupdate.asp");
}

void ShowError(const QString& text)
{
    Application->MessageBox(text, product::kErrorCaption, MB_OK | MB_ICONERROR);
}
} // namespace

Tfm_login::Tfm_login(QWidget* owner) : TForm(owner)
{
    SetCaption(kLoginCaption);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(795, 480);
    CenterOnScreen();
    setFont(SongTiFont(12));

    IE1 = new TCppWebBrowser(this);
    IE1->setGeometry(0, 0, 795, 431);

    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, 431, 795, 41);
    Label1 = new QLabel(QStringLiteral("请输入密码"), Panel1);
    Label1->move(16, 15);
    Label1->setStyleSheet(QStringLiteral("color: navy; font-weight: bold;"));
    Edit1 = new QLineEdit(Panel1);
    Edit1->setGeometry(96, 13, 105, 20);
    Edit1->setMaxLength(12);
    Edit1->setEchoMode(QLineEdit::Password);
    Edit1->setAccessibleName(Label1->text());  // a screen reader reads the field by its label
    Button1 = new QPushButton(QStringLiteral("登 陆"), Panel1);
    Button1->setGeometry(206, 11, 75, 25);
    Button1->setEnabled(false);
    Button1->setAutoDefault(false);
    SpeedButton1 = new QToolButton(Panel1);
    SpeedButton1->setText(QStringLiteral("检查更新"));
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setGeometry(312, 12, 81, 22);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);  // a speed button never takes the keyboard
    Label2 = new QLabel(QStringLiteral("Qelvo软件网站: ") + VendorSiteHost(), Panel1);
    Label2->setGeometry(568, 8, 168, 12);
    Label2->setStyleSheet(QStringLiteral("color: blue;"));
    Label2->setCursor(Qt::PointingHandCursor);
    Label2->installEventFilter(this);
    Button2 = new QPushButton(QStringLiteral("桌面快捷方式"), Panel1);
    Button2->setGeometry(608, 24, 81, 25);
    Button2->setAutoDefault(false);
    Button2->hide();
    setTabOrder(Button1, Edit1);

    Panel2 = new QWidget(this);
    Panel2->setGeometry(0, 472, 795, 8);
    status = new TLabel(QString(50, QChar(0x2588)), Panel2);
    status->setGeometry(0, 0, 793, 8);
    status->setAutoFillBackground(true);
    status->setStyleSheet(QStringLiteral("background-color: #C0DCC0; color: green; font-family: Arial; font-size: 13px;"));

    ApplicationEvents1 = new TApplicationEvents(this);
    ApplicationEvents1->OnMessage = [this](TMessage& message, bool& handled) { ApplicationEvents1Message(message, handled); };
    Edit1->installEventFilter(this);
    Button1->installEventFilter(this);
    connect(Button1, &QPushButton::clicked, this, [this] { Application->HandleEvent([this] { Button1Click(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { Application->HandleEvent([this] { SpeedButton1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Application->HandleEvent([this] { Button2Click(); }); });
    IE1->OnBeforeNavigate2 = [this](const QString& url, bool& cancel) { IE1BeforeNavigate2(url, cancel); };
    IE1->OnProgressChange = [this](int progress, int progressMax) { IE1ProgressChange(progress, progressMax); };
    IE1->OnTitleChange = [this](const QString& title) { IE1TitleChange(title); };
    IE1->OnLoadFailed = [this](const QString& url, const QString& why) { CheckRequestFailed(url, why); };
    connect(IE1, &QWebEngineView::loadStarted, this, [this] { FPageLoading = true; });
    connect(IE1, &QWebEngineView::loadFinished, this, [this] { FPageLoading = false; });

    // A check's answer gets the time a download gets before it counts as stalled.
    FCheckLimit = new QTimer(this);
    FCheckLimit->setSingleShot(true);
    FCheckLimit->setInterval(std::chrono::seconds(os::HttpGetOptions().lowSpeedSeconds));
    connect(FCheckLimit, &QTimer::timeout, this, [this] { Application->HandleEvent([this] { CheckAnswerOverdue(); }); });

    FServerUrl.clear();
}

bool Tfm_login::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            Application->HandleEvent([this] { Edit1KeyDown(VK_RETURN); });
            return true;
        }
    } else if (watched == Button1 && event->type() == QEvent::KeyPress) {
        // Enter presses a focused button, as Space does.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            Button1->click();
            return true;
        }
    } else if (watched == Label2 && event->type() == QEvent::MouseButtonRelease
               && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A disabled label (its panel is disabled offline) still passes its clicks to filters.
        if (!Label2->isEnabled())
            return true;
        Application->HandleEvent([this] { Label2Click(); });
        return true;
    }
    return TForm::eventFilter(watched, event);
}

void Tfm_login::ReadServerUrl()
{
    FServerUrl = ServerUrlAsMeant(DB->sql->FieldByName(QStringLiteral("ServerUrl")).AsString());
}

void Tfm_login::FormShow()
{
    Button2Click();

    if (!DB->RunSQL(kSelectConfig))
        return;
    try {
        ReadServerUrl();
    } catch (...) {
        // Databases from before the server address was configurable lack the column.
        if (!DB->AddServerUrlColumn()) {
            ShowError(QStringLiteral("更新DB配置文件失败！"));
            return;
        }
    }

    try {
        if (!DB->RunSQL(kSelectConfig))
            return;
        ReadServerUrl();
        IE1->Navigate(WelcomePageUrl());
        FWelcomePageShown = true;
        Button1->setEnabled(true);
        Edit1->setFocus();
    } catch (...) {
        Panel1->setEnabled(false);
        IE1->OpenFile(ExeDir() + QStringLiteral("connecting.html"));
    }
}

void Tfm_login::FormClose(TCloseAction& action)
{
    action = TCloseAction::caFree;
}

void Tfm_login::Button1Click()
{
    SignIn();
}

void Tfm_login::SignIn()
{
    const QString typed = Trim(Edit1->text());
    if (typed.isEmpty())
        return;
    if (!DB->RunSQL(kSelectConfig))
        return;
    ReadServerUrl();
    const QString stored = DB->sql->FieldByName(QStringLiteral("CPass")).AsString();
    if (PasswordMatches(typed.toUtf8(), stored.toUtf8())) {
        SetModalResult(mrOk);
        return;
    }
    ShowError(QStringLiteral("输入密码错误！！"));
}

void Tfm_login::Edit1KeyDown(int key)
{
    if (key == VK_RETURN && Button1->isEnabled())
        SignIn();
}

void Tfm_login::Label2Click()
{
    OpenVendorWebsite();
}

void Tfm_login::OpenVendorWebsite()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("http://") + VendorSiteHost()));
}

void Tfm_login::IE1BeforeNavigate2(const QString& URL, bool& Cancel)
{
    const QString url = URL;
    ResetBlockProgress(status);
    // Only the service site steers the client, from whichever frame; the same address on another
    // site is an ordinary page.
    if (!IsServiceSiteAddress(url))
        return;
    // The navigation is decided here; what a command does runs from the event loop right after.
    if (url.contains(QLatin1String("CLOSE"))) {
        Cancel = true;
        Application->Post(this, [this] { close(); });
    } else if (url.contains(QLatin1String("chkvipclient.asp?appversion="))) {
        Application->Post(this, [this] { UpdateNeeded(); });
    } else if (url.contains(QLatin1String("updatecomplete.asp"))) {
        Application->Post(this, [this] { UpdateComplete(); });
    }
}

void Tfm_login::IE1ProgressChange(int progress, int progressMax)
{
    if (status->Tag < 0)
        return;
    if (progressMax == 0) {
        status->setText(QStringLiteral("Complete."));
        status->Tag = -1;
        status->hide();
        return;
    }
    const int n = ScaledProgress(progress, progressMax);
    if (status->Tag >= n)
        return;
    status->show();
    status->setText(status->text() + QString(n - status->Tag + 1, QChar(0x2588)));
    status->Tag = n + 1;
}

void Tfm_login::IE1TitleChange(const QString& title)
{
    const QString caption = CaptionForTitle(title, GetAppVersion());
    if (!caption.isEmpty())
        SetCaption(caption);
}

void Tfm_login::ApplicationEvents1Message(TMessage& message, bool& handled)
{
    FilterBrowserMessage(message, handled, IE1, false);
}

void Tfm_login::Button2Click()
{
    RefreshDesktopShortcut();
}

void Tfm_login::SpeedButton1Click()
{
    CheckForUpdates();
}

void Tfm_login::CheckForUpdates()
{
    const QString version = GetAppVersion();
    QString adapter;
    if (!GetAdapterAddress(adapter))
        return;
    QString address;
    if (!GetLocalIPAddress(address))
        return;
    OpenWaitingDialog();
    SpeedButton1->setEnabled(false);
    disconnect(FStartPageAfterLoad);  // the new check's answer is shown instead
    FChecking = true;
    FCheckEnded = false;
    FCheckLimit->start();
    os::PrepareHttp();  // the downloads of an update need it right after the answer
    const QString machineId = GetMachineId();
    const QString body = QStringLiteral("machid=") + machineId + QStringLiteral("&macstr=") + adapter
                         + QStringLiteral("&cip=") + address + QStringLiteral("&appversion=") + version;
    PostForm(IE1, CheckUrl(), body.toUtf8());
}

void Tfm_login::OpenWaitingDialog()
{
    // Owned by the application, but tied to this window for the window system, so that its
    // close box still works while this window is modal.
    fm_waitingmsg = new Tfm_waitingmsg(nullptr, this);
    connect(fm_waitingmsg, &Tfm_waitingmsg::Closed, this, [this] { Application->HandleEvent([this] { WaitingDialogClosed(); }); });
    fm_waitingmsg->repaint();
    fm_waitingmsg->message1->setText(QStringLiteral("正在检查更新......"));
    fm_waitingmsg->message1->adjustSize();
}

void Tfm_login::CloseWaitingDialog()
{
    if (!fm_waitingmsg)
        return;
    // The program closes it: no user's cancel.
    disconnect(fm_waitingmsg, &Tfm_waitingmsg::Closed, this, nullptr);
    fm_waitingmsg->close();
}

void Tfm_login::EndCheck(bool ignoreLateAnswers)
{
    FChecking = false;
    FCheckEnded = ignoreLateAnswers;
    FCheckLimit->stop();
}

void Tfm_login::WaitingDialogClosed()
{
    // The user closed it (close box or Esc): the check ends, at whatever stage it stood.
    EndCheck(true);
    if (FUpdate) {
        FUpdate->Cancel();  // the end of the download gives the button back
        return;
    }
    IE1->Stop();
    SpeedButton1->setEnabled(true);
}

void Tfm_login::CheckAnswerOverdue()
{
    // Whether the answer is still loading or has loaded without a command, the check ends.
    if (!FChecking)
        return;
    EndCheck(true);
    IE1->Stop();
    const qint64 limit = std::chrono::duration_cast<std::chrono::seconds>(FCheckLimit->intervalAsDuration()).count();
    LogCheckFailure(CheckUrl(),
                    FPageLoading ? QStringLiteral("the answer to the update check did not end within %1 s").arg(limit)
                                 : QStringLiteral("the answer to the update check sent no command within %1 s").arg(limit));
    SpeedButton1->setEnabled(true);
    CloseWaitingDialog();
    // The endless page goes.
    ShowStartPageAgain();
    ShowError(QStringLiteral("升级文件失败！"));
}

void Tfm_login::CheckRequestFailed(const QString& url, const QString& why)
{
    // Only a check's own request counts: a page of the window that fails otherwise is the
    // browser's to show, and what fails after a check ended belongs to no check.
    if (!FChecking)
        return;
    EndCheck(true);
    LogCheckFailure(url, why);
    SpeedButton1->setEnabled(true);
    CloseWaitingDialog();
    // The browser's error page stays: it says what went wrong. The box waits for the event loop.
    Application->Post(this, [] { ShowError(QStringLiteral("升级文件失败！")); });
}

void Tfm_login::ShowStartPageAgain()
{
    // A page on its way, the host's page of a command among them, loads first: the command's
    // address is never cancelled, and its title no longer comes after the caption set here.
    disconnect(FStartPageAfterLoad);
    if (FPageLoading) {
        FStartPageAfterLoad = connect(IE1, &QWebEngineView::loadFinished, this, [this] { ShowStartPageAgain(); }, Qt::SingleShotConnection);
        return;
    }
    // The caption until the page's title replaces it, as at start-up.
    SetCaption(kLoginCaption);
    IE1->Navigate(FWelcomePageShown ? WelcomePageUrl() : QStringLiteral("about:blank"));
}

void Tfm_login::PostForm(TCppWebBrowser* browser, const QString& url, const QByteArray& body)
{
    // The body goes out byte for byte: no percent-encoding, no terminating zero.
    browser->Navigate(url, body, QStringLiteral("Content-Type:   application/x-www-form-urlencoded\r\n"));
}

void Tfm_login::UpdateComplete()
{
    // A check the user ended, or a download under way, goes on as it stands.
    if (FCheckEnded || FUpdate)
        return;
    EndCheck(false);
    SpeedButton1->setEnabled(true);
    CloseWaitingDialog();
    Application->MessageBox(QStringLiteral("检查更新完成"), product::kSuccessCaption, MB_OK | MB_ICONINFORMATION);
}

void Tfm_login::UpdateNeeded()
{
    // One download at a time, and none for a check the user ended.
    if (FUpdate || FCheckEnded)
        return;
    EndCheck(false);
    // The waiting dialog shows the download and its close box stops it; a command that arrives
    // without a check opens one too.
    if (!fm_waitingmsg)
        OpenWaitingDialog();
    SpeedButton1->setEnabled(false);
    FUpdate = new UpdateDownloadJob(ServiceBaseUrl(), UpdatePublicKey(), this);
    UpdateDownloadJob* job = FUpdate;
    connect(job, &UpdateDownloadJob::Progressed, this, [job, this](const QString& file, qint64 received, qint64 total) {
        if (job == FUpdate && fm_waitingmsg)
            fm_waitingmsg->ShowDownload(file, received, total);
    });
    connect(job, &UpdateDownloadJob::Finished, this, [job, this](bool placed, bool cancelled, const QString&) {
        if (job != FUpdate)
            return;
        Application->HandleEvent([&] { UpdateDownloaded(placed, cancelled); });
    });
    job->Start();
}

void Tfm_login::UpdateDownloaded(bool placed, bool cancelled)
{
    FUpdate->deleteLater();
    FUpdate = nullptr;
    if (placed) {
        // An updater that does not start is logged; the client ends all the same, and its next
        // start finds the new client and tries again.
        StartUpdater(QStringLiteral("the downloaded update cannot be installed: "));
        Application->Terminate();
        return;
    }
    // The window returns to where a check can start again, without the host's page of the
    // download; a page that sends the command again is not obeyed until the next check.
    EndCheck(true);
    SpeedButton1->setEnabled(true);
    CloseWaitingDialog();
    ShowStartPageAgain();
    if (!cancelled)
        ShowError(QStringLiteral("升级文件失败！"));
}
