#pragma once

// Makes sure the user's desktop holds the client's current shortcut and removes the shortcuts
// with older names. A legacy shortcut that cannot be deleted is reported with the system's text;
// everything else that fails ends the routine quietly, and the next call tries again.
void RefreshDesktopShortcut();
