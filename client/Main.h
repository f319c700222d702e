#pragma once

#include "vcl/form.h"

#include <QRect>

class QLabel;
class QTimer;
class QToolButton;
class TCppWebBrowser;
class TLabel;
class TStatusBar;
class TApplicationEvents;
struct TMessage;
class QProgressBar;

// The main window: a maximised browser that shows the customer's web application after sign-in.
class TFormMain : public TForm {
    Q_OBJECT
public:
    explicit TFormMain(QWidget* owner = nullptr);
    ~TFormMain() override;

    QTimer* Timer1;
    TCppWebBrowser* IE1;
    QWidget* Panel2;
    TLabel* status;
    TStatusBar* StatusBar1;
    QWidget* Panel1;
    QToolButton* SpeedButton6;
    TApplicationEvents* ApplicationEvents1;

    QString FServerUrl;

    void SpeedButton6Click();
    void IE1TitleChange(const QString& title);
    void IE1ProgressChange(int progress, int progressMax);
    void IE1NewWindow2(TCppWebBrowser*& ppDisp, bool& cancel);
    void StatusBar1DrawPanel(TStatusBar* statusBar, int panel, const QRect& rect);
    void ApplicationEvents1Message(TMessage& message, bool& handled);

    QRect PanelRect() const { return FPanelRect; }

protected:
    void FormShow() override;
    void FormCloseQuery(bool& canClose) override;
    void FormClose(TCloseAction& action) override;

private:
    // How long a closing program waits for the exit page's request to have reached the server.
    static constexpr int kExitPageWaitMs = 5000;
    QRect FPanelRect;
};

extern TFormMain* FormMain;

// The program: titles, single-instance guard, forms, message loop. Always returns 0.
int ZorvikMain(int argc, char** argv);
