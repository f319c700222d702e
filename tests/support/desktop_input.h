#pragma once

#include <QRect>
#include <QString>
#include <QStringList>
#include <optional>

// What a person does at the desktop, through the X display: keys typed at a person's pace into
// whatever window has the keyboard focus, real clicks at points of the screen, and the window
// manager's answer to "which window is active". Waits keep Qt's event loop running, so a test's
// own windows receive the input while it is sent.
namespace desktop {

using Window = unsigned long;

// Pause between two typed characters: a quick typist.
inline constexpr int kTypingDelayMs = 120;

// The window manager named by the test session (ZORVIK_TEST_WINDOW_MANAGER), empty when none
// was started for the test.
QString ExpectedWindowManager();
// True when a window manager runs on the display (it names itself on the root window).
bool WindowManagerRunning();
// The window the window manager calls active (_NET_ACTIVE_WINDOW); nullopt when there is none.
std::optional<Window> ActiveWindow();
// Waits until window is the active one; false when it did not become so within timeoutMs.
bool WaitUntilActive(Window window, int timeoutMs);
// Title of a top-level window (_NET_WM_NAME).
QString Title(Window window);
// The class part of a window's WM_CLASS, by which docks group windows under a menu entry.
QString WindowClass(Window window);
// True when the window carries an icon of its own (_NET_WM_ICON).
bool HasIcon(Window window);
// The top-level windows in the window manager's stacking order, bottom first
// (_NET_CLIENT_LIST_STACKING); without a window manager, the server's.
QList<Window> Stacking();
// True when window lies above below in the window manager's stacking order.
bool Above(Window window, Window below);

// Types text into the focused window, one key every delayMs.
bool Type(const QString& text, int delayMs = kTypingDelayMs);
// Presses keys (xdotool key names: "Return", "Escape", "ctrl+p") on the focused window.
bool Keys(const QStringList& keys);
// Moves the pointer to a point of the screen and clicks the left button there.
bool ClickAt(QPoint screenPoint);

} // namespace desktop
