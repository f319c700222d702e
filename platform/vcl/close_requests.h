#pragma once

#include <functional>

class QWidget;

// The desktop's request to close a window (its close box, Alt+F4, a task bar's menu) reaches Qt
// through the X display, and Qt drops it while a modal box blocks the window. This reports such
// a dropped request, from the event loop, so that the program can still answer it.
namespace CloseRequests {

// window is the top-level window asked to close; called once per request. Replaces an earlier
// handler; an empty one stops the reports.
void OnBlockedRequest(std::function<void(QWidget* window)> handler);

} // namespace CloseRequests
