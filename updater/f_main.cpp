/*
 * Runs the updater window, which polls once a second to put the downloaded client in place of the
 * installed one. A tick first looks for a running client's window; if one exists, it shows a
 * message and closes without retrying. Otherwise it swaps kNewClientFile onto kClientFile, returns
 * to wait for the next tick while the old file stays in place, then starts the client and closes.
 * Every step goes to standard error, and failures also go to the shared error log. FInTick keeps a
 * tick that comes due during a message box from running.
 */
#include "f_main.h"

#include "os/clock.h"
#include "os/window_search.h"
#include "product/error_log.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/controls.h"
#include "vcl/files.h"
#include "vcl/process.h"

#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

// The destructor clears this pointer when it names the destroyed window, so the pointer never
// outlives its form.
Tfm_main* fm_main = nullptr;

namespace {
const QString RunningClientTitle = QStringLiteral("VIP客户服务系统");

// One line per step on standard error, so that a failed update can be traced.
void LogStep(const QString& text)
{
    QFile standardError;
    // DontCloseHandle keeps descriptor 2 open when the QFile is destroyed, and Unbuffered writes
    // each line at once; if the open fails, the step is dropped silently.
    if (standardError.open(2, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        standardError.write(QStringLiteral("Zorvikpatch: %1\n").arg(text).toUtf8());
}

// A failure goes to standard error and to the error log that the client writes too.
void LogFailure(const QString& text)
{
    LogStep(text);
    // The record's date and time are the locale's %x and %X forms, and the source is the
    // application title.
    product::AppendErrorLogRecord(os::FormatLocalTime("%x"), os::FormatLocalTime("%X"), Application->Title,
                                  QStringLiteral("Zorvikpatch: ") + text);
}

void SetColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}
} // namespace

Tfm_main::Tfm_main(QWidget* owner) : TForm(owner)
{
    SetCaption(QStringLiteral("程序更新"));
    setFont(SongTiFont(12));
    resize(304, 161);
    Place([this] {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect desktop = screen->geometry();
            const QSize outer = frameGeometry().size();
            // The whole frame, decorations included, is centred on the primary screen: on a screen
            // 1920 wide at x 0 with a frame 310 wide, x is (1920 − 310) / 2 = 805. With no primary
            // screen the window stays where it is.
            move(desktop.x() + (desktop.width() - outer.width()) / 2, desktop.y() + (desktop.height() - outer.height()) / 2);
        }
    });

    Label1 = new QLabel(QStringLiteral("状态："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(SongTiFont(16, true));
    SetColor(Label1, QColor(0x00, 0x00, 0x80));
    Label1->move(16, 24);
    Label1->adjustSize();

    Label2 = new QLabel(QStringLiteral("正在等待程序退出....."), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(SongTiFont(14));
    SetColor(Label2, Qt::red);
    Label2->move(73, 25);
    Label2->adjustSize();

    Button1 = new QPushButton(QStringLiteral("取  消"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(104, 80, 75, 25);
    connect(Button1, &QPushButton::clicked, this, [this] { Application->HandleEvent([this] { Button1Click(); }); });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Application->HandleEvent([this] { Timer1Timer(); }); });
    // Started here, so the first update attempt comes one interval, about a second, after
    // construction.
    Timer1->start();
}

Tfm_main::~Tfm_main()
{
    if (fm_main == this)
        fm_main = nullptr;
}

void Tfm_main::Timer1Timer()
{
    if (FInTick)
        return;
    FInTick = true;
    // The guard clears FInTick on every return path below, including the early returns.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{FInTick};

    if (os::FindTopLevelWindowByTitle(RunningClientTitle)) {
        LogStep(QStringLiteral("a window titled \"%1\" exists; the update stops").arg(RunningClientTitle));
        Application->ShowMessage(QStringLiteral(
            "ERP程序正在运行，请关闭程序后更新，如果错误仍然存在请重新启动电脑后运行更新程序！"));
        Timer1->stop();
        close();
        return;
    }

    Label2->setText(QStringLiteral("正在更新程序"));
    Label2->adjustSize();
    repaint(); // the file operations below block the window

    if (FileExists(product::kNewClientFile)) {
        // The new client takes the old one's place in one step: an update that is interrupted here
        // never leaves the directory without a client.
        if (!ReplaceFile(product::kNewClientFile, product::kClientFile)) {
            // Read before FileExists and the logging calls, which could overwrite the last error.
            const int error = GetLastError();
            // Whatever keeps the old client in place (it runs, its file is read-only or immutable,
            // rights are missing), the next tick tries again.
            if (FileExists(product::kClientFile)) {
                LogStep(QStringLiteral("cannot replace %1: %2; retrying in a second").arg(product::kClientFile, SysErrorMessage(error)));
                return;
            }
            LogFailure(QStringLiteral("cannot rename %1 to %2: %3").arg(product::kNewClientFile, product::kClientFile, SysErrorMessage(error)));
            Application->ShowMessage(QStringLiteral("更新失败！"));
            close();
            return;
        }
        LogStep(QStringLiteral("replaced %1 with %2").arg(product::kClientFile, product::kNewClientFile));
    } else {
        // Without a downloaded file the installed client is still started.
        LogStep(QStringLiteral("no %1; nothing to install").arg(product::kNewClientFile));
    }

    if (CreateProcess(product::kClientFile)) {
        LogStep(QStringLiteral("started %1").arg(product::kClientFile));
    } else {
        // One text serves both the log record and the message box.
        const QString reason = product::kClientFile + QStringLiteral(": ") + LastErrorText();
        LogFailure(QStringLiteral("cannot start ") + reason);
        Application->ShowMessage(reason);
    }
    close();
}

void Tfm_main::Button1Click()
{
    LogStep(QStringLiteral("cancelled"));
    close();
}

// action is left as it is, so the close goes ahead; stopping the timer here also covers a cancel.
void Tfm_main::FormClose(TCloseAction& action)
{
    (void)action;
    // A closed window does no more work.
    Timer1->stop();
}
