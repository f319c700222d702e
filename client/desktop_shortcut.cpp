#include "desktop_shortcut.h"

#include "application.h"
#include "desktop.h"

#include <QString>

namespace {
const char16_t* const LegacyShortcutNames[] = {u"TarselVIP服务系统", u"QelvoVIP服务系统"};
const char16_t* const CurrentShortcutName = u"QelvoVIP客户服务系统";
const char16_t* const ShortcutDescription = u"QelvoVIP客户服务系统 V1.0";
const char16_t* const IconFileName = u"zorvik.png";
} // namespace

void RefreshDesktopShortcut()
{
    // On Linux the desktop folder and the folder new shortcuts are saved in are one directory.
    const QString desktop = DesktopDirectory();
    if (desktop.isEmpty())
        return;

    for (const char16_t* name : LegacyShortcutNames) {
        const QString fileName = DesktopEntryFileName(desktop, QString::fromUtf16(name));
        QString errorText;
        if (ShortcutExists(fileName) && !DeleteShortcut(fileName, &errorText))
            Application->ShowMessage(errorText);
    }

    const QString current = DesktopEntryFileName(desktop, QString::fromUtf16(CurrentShortcutName));
    if (ShortcutExists(current))
        return;

    DesktopEntry entry;
    entry.name = QString::fromUtf16(CurrentShortcutName);
    entry.comment = QString::fromUtf16(ShortcutDescription);
    entry.program = ExeName();
    entry.workingDir = ExeDir();
    entry.icon = ExeDir() + QString::fromUtf16(IconFileName);
    CreateDesktopEntry(current, entry);
}
