#pragma once

#include <QString>

namespace os {

// Whether the X display holds a top-level window of any program, visible or hidden, whose
// title equals title, ignoring letter case. Windows that a window manager has put into a frame
// count as top-level. Without a display there is no such window.
bool FindTopLevelWindowByTitle(const QString& title);

} // namespace os
