#pragma once

#include "vcl/form.h"

class QLabel;
class QProgressBar;
class QTimer;

// A small stay-on-top, modeless dialog whose bar keeps moving while a longer operation runs.
class Tfm_waitingmsg : public TForm {
    Q_OBJECT
public:
    explicit Tfm_waitingmsg(QWidget* owner = nullptr);
    ~Tfm_waitingmsg() override;

    QLabel* message1;
    QProgressBar* ProgressBar1;
    QTimer* Timer1;
    int Timer1Tag = 0;  // counts the ticks

    void Timer1Timer();

protected:
    void FormClose(TCloseAction& action) override;
};

// The open waiting dialog, or null.
extern Tfm_waitingmsg* fm_waitingmsg;

// Destroys a waiting dialog that is still open and forgets it.
void DestroyWaitingDialog();
