#include "f_waitingmsg.h"

#include "product/product.h"
#include "vcl/application.h"
#include "vcl/controls.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

Tfm_waitingmsg* fm_waitingmsg = nullptr;

Tfm_waitingmsg::Tfm_waitingmsg(QWidget* owner) : TForm(owner)
{
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    SetCaption(product::ApplicationTitle);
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
    show();
}

Tfm_waitingmsg::~Tfm_waitingmsg()
{
    if (fm_waitingmsg == this)
        fm_waitingmsg = nullptr;
}

void Tfm_waitingmsg::Timer1Timer()
{
    ++Timer1Tag;
    ProgressBar1->setValue(10);
    if (Timer1Tag % 3 != 0)
        return;
    ProgressBar1->setMaximum(100);
    // The run ends one past the maximum; the bar then shows full.
    for (int position = 2; position <= 101; ++position)
        ProgressBar1->setValue(std::min(position, ProgressBar1->maximum()));
}

void Tfm_waitingmsg::FormClose(TCloseAction& action)
{
    action = TCloseAction::caFree;
    fm_waitingmsg = nullptr;
}

void DestroyWaitingDialog()
{
    if (fm_waitingmsg) {
        delete fm_waitingmsg;
        fm_waitingmsg = nullptr;
    }
}
