#pragma once

#include <QWidget>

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

    // Places the window in the centre of the primary screen.
    void CenterOnScreen();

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
};
