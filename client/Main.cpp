#include "Main.h"

#include "accedb.h"
#include "browser_host.h"
#include "browser_session.h"
#include "f_commfun.h"
#include "f_ie.h"
#include "f_login.h"
#include "f_waitingmsg.h"
#include "os/instance_lock.h"
#include "os/process.h"
#include "product/product.h"
#include "update_checks.h"
#include "vcl/application.h"
#include "vcl/application_events.h"
#include "vcl/browser.h"
#include "vcl/controls.h"
#include "vcl/files.h"
#include "vcl/process.h"
#include "vcl/program_start.h"

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

TFormMain* FormMain = nullptr;

namespace {

QWidget* BottomPanel(QWidget* parent, int height)
{
    auto* panel = new QWidget(parent);
    panel->setFixedHeight(height);
    panel->hide();
    return panel;
}
} // namespace

TFormMain::TFormMain(QWidget* owner) : TForm(owner)
{
    SetCaption(product::kApplicationTitle);
    WindowState = TWindowState::wsMaximized;
    setFont(SongTiFont(11));
    resize(1024, 768);

    Timer1 = new QTimer(this);
    Timer1->setInterval(3000);
    IE1 = new TCppWebBrowser(this);
    Panel2 = BottomPanel(this, 8);
    status = new TLabel(Panel2);
    StatusBar1 = new TStatusBar(this);
    StatusBar1->Panels = {{90, {}, false}, {50, {}, false}, {150, {}, true}, {50, {}, false}};
    Panel1 = BottomPanel(this, 24);
    SpeedButton6 = new QToolButton(Panel1);
    SpeedButton6->setText(QStringLiteral("计算器"));
    SpeedButton6->setAutoRaise(true);
    ApplicationEvents1 = new TApplicationEvents(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(IE1, 1);
    layout->addWidget(Panel2);
    layout->addWidget(Panel1);
    layout->addWidget(StatusBar1);

    IE1->OnTitleChange = [this](const QString& title) { IE1TitleChange(title); };
    IE1->OnProgressChange = [this](int progress, int progressMax) { IE1ProgressChange(progress, progressMax); };
    IE1->OnNewWindow2 = [this](TCppWebBrowser*& ppDisp, bool& cancel) { IE1NewWindow2(ppDisp, cancel); };
    StatusBar1->OnDrawPanel = [this](TStatusBar* bar, int panel, const QRect& rect) { StatusBar1DrawPanel(bar, panel, rect); };
    ApplicationEvents1->OnMessage = [this](TMessage& message, bool& handled) { ApplicationEvents1Message(message, handled); };
    connect(SpeedButton6, &QToolButton::clicked, this, [this] { Application->HandleEvent([this] { SpeedButton6Click(); }); });

    FServerUrl.clear();
    // A new client left by an unfinished update: hand over to the updater again.
    if (FileExists(product::kNewClientFile)) {
        Application->MessageBox(QStringLiteral("你的程序没有升级完成，如果程序没有反应，请运行安装目录中Zorvikpatch.exe程序！"),
                                product::kErrorCaption, MB_OK | MB_ICONERROR);
        // Without an updater to hand over to, the installed client stays usable; the next start
        // tries again.
        const QString problem = StartUpdater(QStringLiteral("the unfinished update cannot be completed: "));
        if (problem.isEmpty())
            Application->Terminate();
        else
            Application->ShowMessage(problem);
    }
}

TFormMain::~TFormMain()
{
    if (FormMain == this)
        FormMain = nullptr;
}

void TFormMain::FormShow()
{
    fm_login = new Tfm_login(this);
    // The browser's renderer starts while the password is typed, so that the system page does
    // not wait for it after the sign-in.
    connect(fm_login->Edit1, &QLineEdit::textEdited, IE1, [this] { IE1->Start(); }, Qt::SingleShotConnection);
    if (fm_login->ShowModal() != mrOk) {
        Application->Terminate();
        return;
    }
    FServerUrl = fm_login->FServerUrl;
    delete fm_login;
    fm_login = nullptr;
    DestroyWaitingDialog();
    try {
        IE1->Navigate(FServerUrl + QStringLiteral("/brevmontvip/system/"));
    } catch (const Exception&) {
        // A server address that is no address: the browser shows its error page, as for any failed load.
    }
}

void TFormMain::FormCloseQuery(bool& canClose)
{
    const QString exitPage = FServerUrl + QStringLiteral("/brevmontvip/system/system_exit.asp");
    try {
        IE1->Navigate(exitPage);
    } catch (const Exception&) {
        // A server address that is no address: the browser shows its error page; the question is asked all the same.
    }
    if (Application->MessageBox(QStringLiteral("确定要关闭窗口吗?"), product::kApplicationTitle,
                                MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2) == IDCANCEL) {
        canClose = false;
        return;
    }
    // The server hears that the user left before the program ends, also when the page held the
    // navigation back or the answer came before the request went out.
    IE1->EnsureRequested(exitPage, kExitPageWaitMs);
}

void TFormMain::FormClose(TCloseAction& action)
{
    action = TCloseAction::caFree;
    FormMain = nullptr;
}

void TFormMain::SpeedButton6Click()
{
    ShellExecute(QStringLiteral("tools/calc/PerfectCalc.exe"));
}

void TFormMain::IE1TitleChange(const QString& title)
{
    const QString caption = CaptionForTitle(title, GetAppVersion());
    if (!caption.isEmpty())
        SetCaption(caption);
}

void TFormMain::IE1ProgressChange(int progress, int progressMax)
{
    ShowStatusBarProgress(this, StatusBar1, FPanelRect, progress, progressMax);
}

void TFormMain::IE1NewWindow2(TCppWebBrowser*& ppDisp, bool&)
{
    OpenInNewPopup(ppDisp);
}

void TFormMain::StatusBar1DrawPanel(TStatusBar*, int, const QRect& rect)
{
    FPanelRect = rect;
}

void TFormMain::ApplicationEvents1Message(TMessage& message, bool& handled)
{
    FilterBrowserMessage(message, handled, IE1, true);
}

int ZorvikMain(int argc, char** argv)
{
    // The program takes no notice of its command line; nothing may open a debugging port.
    RemoveRemoteDebugging();
    ProgramArguments arguments(argc > 0 ? argv[0] : nullptr);
    os::ReturnLargeBlocksOnFree();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(arguments.Count(), arguments.Values());
    SetDesktopIdentity(product::kWindowClass, product::kIconFile);
    BrowserSession browserSession;  // ends after the windows that the application object frees
    TApplication application;
    os::IgnoreFileSizeLimitSignal();
    try {
        Application->Title = product::kInstanceTitle;
        if (!os::CreateInstanceLock(QStringLiteral("RunOnlyOne_") + Application->Title))
            throw Exception(QStringLiteral("程序已经在运行中！！"));
        Application->Title = product::kApplicationTitle;
        DB = new TDB();
        const std::unique_ptr<TDB> database(DB);  // ends an open still under way before the program does
        DB->OpenInBackground();  // the key's derivation runs beside the browser's start
        browserSession.Open();  // after the single-instance lock: one process per profile
        FormMain = new TFormMain();
        Application->SetMainForm(FormMain);
        fm_login = new Tfm_login(nullptr);  // never shown: the main window opens a login of its own
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(e.Message());
    } catch (...) {
        Application->ShowException(QString());
    }
    return 0;
}
