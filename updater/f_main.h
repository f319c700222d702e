#pragma once

#include "vcl/form.h"

class QLabel;
class QPushButton;
class QTimer;

// The updater's window: once a second it tries to put the downloaded client in place of the
// installed one, then starts the client and closes.
class Tfm_main : public TForm {
    Q_OBJECT
public:
    explicit Tfm_main(QWidget* owner = nullptr);
    ~Tfm_main() override;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button1 = nullptr;
    QTimer* Timer1 = nullptr;

    // The poll tick. It may show a message and so enter a nested event loop; a tick that
    // comes due meanwhile does nothing.
    void Timer1Timer();
    void Button1Click();

protected:
    void FormClose(TCloseAction& action) override;

private:
    bool FInTick = false;
};

extern Tfm_main* fm_main;
