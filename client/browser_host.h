#pragma once

#include <QRect>
#include <QString>

class QProgressBar;
class QWidget;
class TForm;
class TLabel;
class TStatusBar;
struct TMessage;

// Rules that every browser window of the client shares.

// Load progress scaled to 50 blocks: (progress × 50) ÷ progressMax, truncated toward zero.
// The product is formed in 64 bits so it cannot overflow; a progress beyond its maximum counts
// as a complete load (50). progressMax must not be 0.
int ScaledProgress(int progress, int progressMax);

// The window caption for a page title: the title directly followed by "V " and the version; an
// empty result means the caption stays as it is (titles that are still addresses).
QString CaptionForTitle(const QString& title, const QString& version);

// The message filter of a browser window: right clicks on the page (at any depth inside the
// browser, not the browser itself) are swallowed; Ctrl+N is swallowed everywhere and every other
// key-down clears Handled; with enterRule, an Enter that is not yet handled goes straight to its
// target.
void FilterBrowserMessage(TMessage& message, bool& handled, const QWidget* browser, bool enterRule);

// The status-bar progress of the main and pop-up windows: "Done" in panel 0 when the load has
// finished; otherwise "Waiting..." and a short-lived bar over the owner-drawn panel's last drawn
// rectangle, stepped to the scaled progress and removed again within the same event.
void ShowStatusBarProgress(QWidget* window, TStatusBar* statusBar, const QRect& panelRect, int progress,
                           int progressMax);

// The reset of a block progress label at the start of every navigation: empty caption, count 0;
// its visibility stays as it is.
void ResetBlockProgress(TLabel* status);

// Sets a window's outer (frame) size, keeping its top-left corner; each side is kept between
// kMinimumOuterSize and the size of the desktop.
constexpr int kMinimumOuterSize = 100;
void SetOuterSize(TForm* window, int width, int height);
