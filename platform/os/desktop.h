#pragma once

#include <QString>

namespace os {

// The user's desktop folder and the shortcuts on it, as freedesktop desktop entries.

// The user's desktop folder as the freedesktop user directories define it (XDG_DESKTOP_DIR in
// user-dirs.dirs, else $HOME/Desktop), without a trailing slash. Empty when that folder does not
// exist, is not an absolute path, or is the home folder itself (the desktop is switched off).
QString DesktopDirectory();

// File name of the shortcut with the given base name in a folder: folder/baseName.desktop.
QString DesktopEntryFileName(const QString& folder, const QString& baseName);

struct DesktopEntry {
    QString name;        // Name
    QString comment;     // Comment: the description
    QString program;     // full path of the program to start
    QString workingDir;  // Path
    QString icon;        // Icon: an absolute file name or a theme icon name
    QString windowClass; // StartupWMClass: the class of the program's windows
};

// The text of an application entry (UTF-8), with values escaped and the program quoted as the
// desktop entry format requires.
QByteArray DesktopEntryText(const DesktopEntry& entry);

// Writes a new shortcut file launchable by the common desktops: mode 0755 and, where a session
// bus and `gio` exist, GNOME's trusted mark. Never replaces an existing file; false on failure.
bool CreateDesktopEntry(const QString& fileName, const DesktopEntry& entry);

// True when a directory entry other than a directory has this name (a dangling link counts).
bool ShortcutExists(const QString& fileName);

// Deletes a file. On failure returns false and sets errorText to the system's text for the error.
bool DeleteShortcut(const QString& fileName, QString* errorText);

} // namespace os
