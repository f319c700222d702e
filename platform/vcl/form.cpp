#include "vcl/form.h"

#include "vcl/application.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTimer>
#include <utility>

TForm::TForm(QWidget* owner) : QWidget(owner, Qt::Window)
{
    if (!owner && Application)
        Application->Own(this);
}

TForm::~TForm()
{
    if (FModalLoop)
        FModalLoop->exit();
}

void TForm::setVisible(bool visible)
{
    const bool showing = visible && isHidden();
    QWidget::setVisible(visible);
    // OnShow runs after the window is on the screen, so a modal window it opens appears above it.
    if (showing)
        Application->HandleEvent([this] { FormShow(); });
}

int TForm::ShowModal()
{
    FModalResult = mrNone;
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    FModalLoop = &loop;
    QPointer<TForm> self(this);
    show();
    if (self) {
        raise();
        activateWindow();
        // The owner may only now reach the screen; a modal window belongs above it.
        QTimer::singleShot(0, this, [this] { raise(); });
    }
    while (self && FModalResult == mrNone && !Application->Terminated())
        loop.exec();
    if (!self)
        return mrCancel;
    FModalLoop = nullptr;
    if (FModalResult == mrNone)
        FModalResult = mrCancel;
    const int result = FModalResult;
    if (isVisible()) {
        // Ending a modal run closes the window, with its OnClose and close action.
        TCloseAction action = TCloseAction::caHide;
        Application->HandleEvent([&] { FormClose(action); });
        hide();
        if (action == TCloseAction::caFree && !FFreeRequested) {
            FFreeRequested = true;
            deleteLater();
        }
    }
    setWindowModality(Qt::NonModal);
    return result;
}

void TForm::SetModalResult(int result)
{
    FModalResult = result;
    if (result != mrNone && FModalLoop)
        FModalLoop->exit();
}

void TForm::closeEvent(QCloseEvent* event)
{
    const QScopedValueRollback<bool> closing(FClosing, true);
    bool canClose = true;
    Application->HandleEvent([&] { FormCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    if (FModalLoop) {
        // A modal window that is closed ends its run cancelled; ShowModal carries out OnClose.
        event->ignore();
        SetModalResult(mrCancel);
        return;
    }
    TCloseAction action = TCloseAction::caHide;
    Application->HandleEvent([&] { FormClose(action); });
    if (action == TCloseAction::caNone || action == TCloseAction::caMinimize) {
        event->ignore();
        if (action == TCloseAction::caMinimize)
            showMinimized();
        return;
    }
    event->accept();
    if (action == TCloseAction::caFree && !FFreeRequested) {
        FFreeRequested = true;
        deleteLater();
    }
    if (Application->MainForm() == this)
        Application->Terminate();
}

bool TForm::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
    case QEvent::Expose:
        // The window manager has framed the window: the placements made without the frame again.
        if (!FPlacements.isEmpty() && isVisible() && frameGeometry() != geometry()) {
            const QList<std::function<void()>> steps = std::exchange(FPlacements, {});
            resize(FPlacementStart);
            for (const auto& step : steps)
                step();
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void TForm::CenterOnScreen()
{
    Place([this] {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    });
}

void TForm::Place(const std::function<void()>& step)
{
    if (FPlacements.isEmpty())
        FPlacementStart = size();
    step();
    if (!isVisible() || frameGeometry() == geometry()) {
        // Without a window manager no frame ever comes: keep only the latest steps.
        if (FPlacements.size() >= 16)
            FPlacements.removeFirst();
        FPlacements.append(step);
    }
}
