/*
 * Builds a fixed-size, stay-on-top dialog with one message label and a bar along its bottom edge,
 * then shows it at once. A one-second timer animates the bar until ShowDownload reports a known
 * total, after which the bar shows that share instead. Closing by Esc or the close box goes
 * through FormClose, which clears fm_waitingmsg and emits Closed; DestroyWaitingDialog deletes
 * whatever dialog fm_waitingmsg still names.
 */
#include "f_waitingmsg.h"

#include "product/product.h"
#include "vcl/application.h"
#include "vcl/controls.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

Tfm_waitingmsg* fm_waitingmsg = nullptr;

Tfm_waitingmsg::Tfm_waitingmsg(QWidget* owner, QWidget* over) : TForm(owner)
{
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    SetCaption(product::kApplicationTitle);
    setFixedSize(307, 169);
    setFont(SansSerifFont(11));

    message1 = new QLabel(QStringLiteral("message1"), this);
    message1->move(24, 64);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(0, 169 - 17, 307, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Application->HandleEvent([this] { Timer1Timer(); }); });
    Timer1->start();

    CenterOnScreen();
    // A window blocked by a modal one gets no close request from the window system.
    if (over && over->window()->windowHandle()) {
        createWinId();
        windowHandle()->setTransientParent(over->window()->windowHandle());
    }
    show();
}

Tfm_waitingmsg::~Tfm_waitingmsg()
{
    // The global is cleared only while it still names this dialog, so deleting an older dialog
    // leaves a newer one registered.
    if (fm_waitingmsg == this)
        fm_waitingmsg = nullptr;
}

void Tfm_waitingmsg::Timer1Timer()
{
    ++Timer1Tag;
    // While a download share is shown, ticks only count, so the animation never overwrites the
    // share.
    if (FShowsShare)
        return;
    ProgressBar1->setValue(10);
    // Ticks 1 and 2 leave the bar at 10; tick 3 runs it up to 100, where it stays until tick 4
    // sets 10 again.
    if (Timer1Tag % 3 != 0)
        return;
    ProgressBar1->setMaximum(100);
    // The run ends one past the maximum; the bar then shows full.
    for (int position = 2; position <= 101; ++position)
        ProgressBar1->setValue(std::min(position, ProgressBar1->maximum()));
}

namespace {
QString Megabytes(qint64 bytes)
{
    // For example, 1572864 bytes gives "1.5 MB".
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
}
} // namespace

void Tfm_waitingmsg::ShowDownload(const QString& file, qint64 received, qint64 total)
{
    QString text = QStringLiteral("正在下载 %1......\n已下载 %2").arg(file, Megabytes(received));
    // A total of zero or less is unknown: only the received amount is shown.
    if (total > 0)
        text += QStringLiteral(" / ") + Megabytes(total);
    message1->setText(text);
    message1->adjustSize();
    FShowsShare = total > 0;
    if (FShowsShare) {
        ProgressBar1->setMaximum(100);
        // For example, 5 MB of 20 MB gives 25; the clamp caps a received count above the total at
        // 100.
        ProgressBar1->setValue(int(std::clamp<qint64>(received * 100 / total, 0, 100)));
    }
}

void Tfm_waitingmsg::FormClose(TCloseAction& action)
{
    action = TCloseAction::caFree;
    // Cleared here so a later DestroyWaitingDialog does not delete a dialog that is already being
    // freed.
    fm_waitingmsg = nullptr;
    emit Closed();
}

void Tfm_waitingmsg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    TForm::keyPressEvent(event);
}

void DestroyWaitingDialog()
{
    if (fm_waitingmsg) {
        delete fm_waitingmsg;
        fm_waitingmsg = nullptr;
    }
}
