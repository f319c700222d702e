#include "f_ie.h"

#include "browser_host.h"
#include "f_commfun.h"
#include "vcl/application.h"
#include "vcl/application_events.h"
#include "vcl/browser.h"
#include "vcl/controls.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include <utility>

namespace {
QToolButton* PanelButton(const QString& caption, int left, QWidget* panel)
{
    auto* button = new QToolButton(panel);
    button->setText(caption);
    button->setAutoRaise(true);
    button->setGeometry(left, 0, 73, 22);
    button->setFont(SongTiFont(12));
    button->setStyleSheet(QStringLiteral("color: maroon;"));
    return button;
}
} // namespace

Tfm_ie::Tfm_ie() : TForm(nullptr)
{
    SetCaption(QStringLiteral("IE Form"));
    setFont(SansSerifFont(11));

    ie = new TCppWebBrowser(this);
    Panel4 = new QWidget(this);
    Panel4->setFixedHeight(22);
    Panel4->setStyleSheet(QStringLiteral("background-color: #A6CAF0;"));
    Panel4->hide();
    SpeedButton9 = PanelButton(QStringLiteral("Home"), 0, Panel4);
    SpeedButton1 = PanelButton(QStringLiteral("Close"), 73, Panel4);
    status = new TLabel(QString(50, QChar(0x2588)), Panel4);
    status->move(146, 0);
    StatusBar1 = new TStatusBar(this);
    StatusBar1->Panels = {{90, {}, false}, {50, {}, false}, {150, {}, true}, {50, {}, false}};
    ApplicationEvents1 = new TApplicationEvents(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ie, 1);
    layout->addWidget(Panel4);
    layout->addWidget(StatusBar1);

    ie->OnBeforeNavigate2 = [this](const QString& url, bool& cancel) { ieBeforeNavigate2(url, cancel); };
    ie->OnNewWindow2 = [this](TCppWebBrowser*& ppDisp, bool& cancel) { ieNewWindow2(ppDisp, cancel); };
    ie->OnNavigateError = [this](const QString& url, int code) { ieNavigateError(url, code); };
    ie->OnProgressChange = [this](int progress, int progressMax) { ieProgressChange(progress, progressMax); };
    ie->OnTitleChange = [this](const QString& title) { ieTitleChange(title); };
    StatusBar1->OnDrawPanel = [this](TStatusBar* bar, int panel, const QRect& rect) { StatusBar1DrawPanel(bar, panel, rect); };
    ApplicationEvents1->OnMessage = [this](TMessage& message, bool& handled) { ApplicationEvents1Message(message, handled); };
    connect(SpeedButton9, &QToolButton::clicked, this, [this] { Application->HandleEvent([this] { SpeedButton9Click(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { Application->HandleEvent([this] { SpeedButton1Click(); }); });
    // A page's window.close() closes its pop-up as a browser closes a window its script opened; the
    // close runs from the event loop, not inside the browser's callback.
    connect(ie->page(), &QWebEnginePage::windowCloseRequested, this, [this] { Application->Post(this, [this] { close(); }); });

    // An unowned top-level window: its own task-bar entry, not minimised with the main window.
    resize(640, 480);
    SetOuterSize(this, 640, 480);
    CenterOnScreen();
    Place([this] { StepAsideFromOtherPopups(); });
    show();
}

void Tfm_ie::StepAsideFromOtherPopups()
{
    // A pop-up is not put exactly over another: each further one steps down and to the right,
    // and starts again near the top of the screen when it would leave it.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const int step = 24;
    int wraps = 0;
    for (int tries = 0; tries < 256; ++tries) {
        bool taken = false;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* other = qobject_cast<Tfm_ie*>(widget);
            taken |= other && other != this && other->isVisible() && other->pos() == pos();
        }
        if (!taken)
            return;
        QPoint next = pos() + QPoint(step, step);
        if (next.x() + frameGeometry().width() > area.right() || next.y() + frameGeometry().height() > area.bottom())
            next = area.topLeft() + QPoint(step * (++wraps % 16), 0);
        move(next);
    }
}

void OpenInNewPopup(TCppWebBrowser*& ppDisp)
{
    auto* popup = new Tfm_ie();
    ppDisp = popup->ie;
}

void Tfm_ie::OpenUrl(const QString& address)
{
    show();
    FHomeUrl = address;
    ie->Navigate(address);
}

void Tfm_ie::ieBeforeNavigate2(const QString& URL, bool& Cancel)
{
    const QString url = URL;
    ResetBlockProgress(status);
    // The navigation is decided here; what a command does runs from the event loop right after.
    if (url.contains(QLatin1String("CLOSE"))) {
        Cancel = true;
        Application->Post(this, [this] { close(); });
        return;
    }
    const qsizetype at = url.indexOf(QLatin1String("formsize="));
    if (at < 0)
        return;
    Application->Post(this, [this, size = url.mid(at + 9)] { ApplySize(size); });
}

void Tfm_ie::ApplySize(QString size)
{
    QString width;
    if (size.contains(QLatin1Char('|')))
        SplitAtDelimiter(QStringLiteral("|"), size, width);
    // The window takes only the latest size of the commands queued together, in one step: each
    // resize makes the window's and the browser's drawing surfaces anew.
    if (!FRequestedSize) {
        FRequestedSize = frameGeometry().size();
        Application->Post(this, [this] { ResizeToRequestedSize(); });
    }
    // A text that is not a number ends the handler with the conversion error; the load goes on.
    FRequestedSize->setWidth(StrToInt(width));
    FRequestedSize->setHeight(StrToInt(size));
}

void Tfm_ie::ResizeToRequestedSize()
{
    const QSize size = *std::exchange(FRequestedSize, std::nullopt);
    SetOuterSize(this, size.width(), size.height());
}

void Tfm_ie::ieNewWindow2(TCppWebBrowser*& ppDisp, bool&)
{
    OpenInNewPopup(ppDisp);
}

void Tfm_ie::ieNavigateError(const QString& URL, int)
{
    Application->ShowMessage(QStringLiteral("WEB Error on ") + URL);
}

void Tfm_ie::ieProgressChange(int progress, int progressMax)
{
    ShowStatusBarProgress(this, StatusBar1, FPanelRect, progress, progressMax);
}

void Tfm_ie::ieTitleChange(const QString& title)
{
    const QString caption = CaptionForTitle(title, GetAppVersion());
    if (!caption.isEmpty())
        SetCaption(caption);
}

void Tfm_ie::StatusBar1DrawPanel(TStatusBar*, int, const QRect& rect)
{
    FPanelRect = rect;
}

void Tfm_ie::ApplicationEvents1Message(TMessage& message, bool& handled)
{
    FilterBrowserMessage(message, handled, ie, true);
}

void Tfm_ie::SpeedButton9Click()
{
    OpenUrl(FHomeUrl);
}

void Tfm_ie::SpeedButton1Click()
{
    close();
}

void Tfm_ie::FormClose(TCloseAction& action)
{
    action = TCloseAction::caFree;
}
