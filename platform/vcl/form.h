#pragma once

#include <QList>
#include <QWidget>
#include <functional>

class QEventLoop;

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };
enum class TWindowState { wsNormal, wsMaximized };

// Base of every window: OnShow, OnCloseQuery and OnClose as virtual handlers, modal runs with a
// result, and the close action "free" carried out once, later, from the message loop.
class TForm : public QWidget {
    Q_OBJECT
public:
    // owner null: a top-level window owned by the application object; otherwise a top-level
    // window owned by (and freed with) owner.
    explicit TForm(QWidget* owner = nullptr);
    ~TForm() override;

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& caption) { setWindowTitle(caption); }

    // How the application object shows the window when it is the main form.
    TWindowState WindowState = TWindowState::wsNormal;

    int ShowModal();
    bool IsModal() const { return FModalLoop != nullptr; }
    int ModalResult() const { return FModalResult; }
    // Setting a result other than mrNone ends a modal run.
    void SetModalResult(int result);

    void setVisible(bool visible) override;

    // True while the window handles a close request (OnCloseQuery, which may be asking the user,
    // and OnClose). Qt takes a close() made meanwhile for granted and takes the window off the
    // screen without asking, so a close that comes then is left to the one under way.
    bool Closing() const { return FClosing; }

    // Places the window in the centre of the primary screen.
    void CenterOnScreen();
    // Runs a step that sizes or places the window by its outer frame. A window manager adds its
    // frame only after the window is shown; steps run before the frame is known run again, in
    // their order, once it is, so the frame ends up where and as large as they asked.
    void Place(const std::function<void()>& step);

protected:
    virtual void FormShow() {}
    virtual void FormCloseQuery(bool& canClose) { (void)canClose; }
    virtual void FormClose(TCloseAction& action) { (void)action; }

    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    int FModalResult = mrNone;
    QEventLoop* FModalLoop = nullptr;
    bool FFreeRequested = false;
    bool FClosing = false;
    QList<std::function<void()>> FPlacements;  // steps to run again once the frame is known
    QSize FPlacementStart;  // the window's size when the first of them ran
};
