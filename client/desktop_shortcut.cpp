/*
 * Deletes the desktop entries under the older names listed below, then creates the current entry
 * unless one with the current title is already there. Only a failed deletion is shown to the user,
 * and an empty desktop path ends the routine at once.
 */
#include "desktop_shortcut.h"

#include "os/desktop.h"
#include "product/product.h"
#include "vcl/application.h"

#include <QString>

namespace {
const char16_t* const LegacyShortcutNames[] = {u"TarselVIP服务系统", u"QelvoVIP服务系统"};
} // namespace

void RefreshDesktopShortcut()
{
    // On Linux the desktop folder and the folder new shortcuts are saved in are one directory.
    const QString desktop = os::DesktopDirectory();
    if (desktop.isEmpty())
        return;

    for (const char16_t* name : LegacyShortcutNames) {
        const QString fileName = os::DesktopEntryFileName(desktop, QString::fromUtf16(name));
        QString errorText;
        if (os::ShortcutExists(fileName) && !os::DeleteShortcut(fileName, &errorText))
            Application->ShowMessage(errorText);
    }

    const QString current = os::DesktopEntryFileName(desktop, product::kApplicationTitle);
    // An existing entry is left as it stands and is not rewritten.
    if (os::ShortcutExists(current))
        return;

    os::CreateDesktopEntry(current, ShortcutEntry(ExeName(), ExeDir()));
}
