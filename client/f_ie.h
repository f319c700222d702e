#pragma once

#include "vcl/form.h"

#include <QRect>
#include <QSize>

#include <optional>

class QProgressBar;
class QToolButton;
class TApplicationEvents;
class TCppWebBrowser;
class TLabel;
class TStatusBar;
struct TMessage;

// A pop-up browser window for windows that the web application opens. Pages close it with a
// "CLOSE" address or window.close() and size it with "formsize=width|height".
class Tfm_ie : public TForm {
    Q_OBJECT
public:
    Tfm_ie();

    TCppWebBrowser* ie;
    QWidget* Panel4;
    QToolButton* SpeedButton9;
    QToolButton* SpeedButton1;
    TLabel* status;
    TStatusBar* StatusBar1;
    TApplicationEvents* ApplicationEvents1;

    void OpenUrl(const QString& address);
    void ieBeforeNavigate2(const QString& URL, bool& Cancel);
    void ieNewWindow2(TCppWebBrowser*& ppDisp, bool& Cancel);
    void ieNavigateError(const QString& URL, int StatusCode);
    void ieProgressChange(int progress, int progressMax);
    void ieTitleChange(const QString& title);
    void StatusBar1DrawPanel(TStatusBar* statusBar, int panel, const QRect& rect);
    void ApplicationEvents1Message(TMessage& message, bool& handled);
    void SpeedButton9Click();
    void SpeedButton1Click();

    QString HomeUrl() const { return FHomeUrl; }
    QRect PanelRect() const { return FPanelRect; }

protected:
    void FormClose(TCloseAction& action) override;

private:
    // The "formsize=W|H" command: size is the text after "formsize=".
    void ApplySize(QString size);
    void ResizeToRequestedSize();
    void StepAsideFromOtherPopups();

    QString FHomeUrl;
    QRect FPanelRect;
    std::optional<QSize> FRequestedSize;  // outer size of the latest "formsize=" commands not yet applied
};

// Routes a page's new-window request into a new pop-up; used by the main window and every pop-up.
void OpenInNewPopup(TCppWebBrowser*& ppDisp);
