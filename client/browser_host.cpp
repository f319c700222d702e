/*
 * Holds the behaviour shared by every browser window: the caption, key and mouse filtering,
 * status-bar progress, and window sizing. ShowStatusBarProgress() relies on ScaledProgress() and
 * on a panel rectangle that the caller saved the last time it drew that panel.
 */
#include "browser_host.h"

#include "vcl/application_events.h"
#include "vcl/controls.h"
#include "vcl/form.h"

#include <QProgressBar>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdint>

// For example, 30 of 100 gives 15, and 250 of 100 gives 125, which is clamped to 50. A negative
// progress stays negative: -10 of 100 gives -5.
int ScaledProgress(int progress, int progressMax)
{
    const std::int64_t n = static_cast<std::int64_t>(progress) * 50 / progressMax;
    return static_cast<int>(std::clamp<std::int64_t>(n, INT32_MIN, 50));
}

QString CaptionForTitle(const QString& title, const QString& version)
{
    // The test is case-sensitive and matches "http" anywhere in the title.
    if (title.contains(QLatin1String("http")))
        return QString();
    return title + QStringLiteral("V ") + version;
}

void FilterBrowserMessage(TMessage& message, bool& handled, const QWidget* browser, bool enterRule)
{
    const int m = message.message;
    // Only widgets inside the browser are matched. A right click on the browser widget itself is
    // passed on.
    if (m == WM_RBUTTONDOWN || m == WM_RBUTTONUP || m == WM_RBUTTONDBLCLK || m == WM_CONTEXTMENU) {
        const auto* target = qobject_cast<const QWidget*>(message.hwnd);
        if (target && target != browser && browser->isAncestorOf(target))
            handled = true;
    }
    if (m == WM_KEYDOWN)
        handled = message.wParam == VK_N && message.ctrlDown;
    if (enterRule && m >= 0x0100 && m <= 0x0108 && message.wParam == VK_RETURN && !handled) {
        handled = true;
        message.dispatched = true;
    }
}

void ShowStatusBarProgress(QWidget* window, TStatusBar* statusBar, const QRect& panelRect, int progress,
                           int progressMax)
{
    // A maximum of 0 marks a finished load. Returning here also keeps ScaledProgress() from
    // dividing by zero.
    if (progressMax == 0) {
        statusBar->SetPanelText(0, QStringLiteral("Done"));
        return;
    }
    const int n = ScaledProgress(progress, progressMax);
    auto* bar = new QProgressBar(window);
    bar->setGeometry(panelRect.left(), panelRect.top(), panelRect.width(), panelRect.height());
    bar->setTextVisible(false);
    bar->show();
    // The guard hides and deletes the bar when the function ends, including when a later call
    // throws.
    struct Remove {
        QProgressBar* bar;
        ~Remove()
        {
            bar->hide();
            delete bar;
        }
    } remove{bar};
    bar->setParent(statusBar);  // the rectangle is in the status bar's coordinates
    bar->setGeometry(panelRect.left(), panelRect.top(), panelRect.width(), panelRect.height());
    bar->setRange(0, std::max(n, 0));  // a negative progress leaves the bar empty
    statusBar->SetPanelText(0, QStringLiteral("Waiting..."));
    bar->setValue(0);
    // The bar is stepped one unit at a time from 0 up to n. When n is 0 or less, it stays empty.
    for (int i = 0; i < n; ++i)
        bar->setValue(bar->value() + 1);
}

void SetOuterSize(TForm* window, int width, int height)
{
    // Set again once the window manager's frame is known.
    window->Place([window, width, height] {
        // As a window manager limits it: large enough to use, no larger than the desktop (a page's
        // huge size would otherwise need a drawing surface of gigabytes).
        const QScreen* screen = window->screen();
        // The desktop is enlarged to at least the minimum size, because std::clamp needs its lower
        // bound to be no greater than its upper bound.
        const QSize desktop = screen ? screen->virtualSize().expandedTo(QSize(kMinimumOuterSize, kMinimumOuterSize))
                                     : QSize(4096, 4096);
        // The frame is whatever the outer geometry adds to the client size. For example, a
        // 1000×700 target with an 8-pixel-wide, 30-pixel-tall frame resizes the client to 992×670.
        const int frameWidth = window->frameGeometry().width() - window->width();
        const int frameHeight = window->frameGeometry().height() - window->height();
        const int outerWidth = std::clamp(width, kMinimumOuterSize, desktop.width());
        const int outerHeight = std::clamp(height, kMinimumOuterSize, desktop.height());
        window->resize(outerWidth - frameWidth, outerHeight - frameHeight);
    });
}

void ResetBlockProgress(TLabel* status)
{
    status->setText(QString());
    status->Tag = 0;
}
