#pragma once

#include "vcl/form.h"

class QKeyEvent;
class QLabel;
class QProgressBar;
class QTimer;

// A small stay-on-top, modeless dialog whose bar keeps moving while a longer operation runs.
class Tfm_waitingmsg : public TForm {
    Q_OBJECT
public:
    // over (if given) is the window the dialog belongs to for the window system: the dialog stays
    // above it and keeps its close box while that window is modal.
    explicit Tfm_waitingmsg(QWidget* owner = nullptr, QWidget* over = nullptr);
    ~Tfm_waitingmsg() override;

    QLabel* message1;
    QProgressBar* ProgressBar1;
    QTimer* Timer1;
    int Timer1Tag = 0;  // counts the ticks

    void Timer1Timer();

    // Shows how far a download is: which file, bytes so far of the announced total, and the bar
    // at that share (the bar keeps its animation while no total is known).
    void ShowDownload(const QString& file, qint64 received, qint64 total);

signals:
    // The dialog was closed, by its close box, Esc or its owner.
    void Closed();

protected:
    void FormClose(TCloseAction& action) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool FShowsShare = false;  // the bar shows a download's share, not the animation
};

// The open waiting dialog, or null.
extern Tfm_waitingmsg* fm_waitingmsg;

// Destroys a waiting dialog that is still open and forgets it.
void DestroyWaitingDialog();
