#pragma once

#include "os/desktop.h"
#include "product/product.h"

#include <QString>

// Makes sure the user's desktop holds the client's current shortcut and removes the shortcuts
// with older names. A legacy shortcut that cannot be deleted is reported with the system's text;
// everything else that fails ends the routine quietly, and the next call tries again.
void RefreshDesktopShortcut();

// The current shortcut, starting program with dir (the program directory, with its trailing slash)
// as its working directory and the icon found there.
inline os::DesktopEntry ShortcutEntry(const QString& program, const QString& dir)
{
    os::DesktopEntry entry;
    entry.name = product::kApplicationTitle;
    entry.comment = QStringLiteral("QelvoVIP客户服务系统 V1.0");
    entry.program = program;
    entry.workingDir = dir;
    entry.icon = dir + product::kIconFile;
    entry.windowClass = product::kWindowClass;
    return entry;
}
