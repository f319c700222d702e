/*
 * Opens and closes the browser's kept profile in the per-user data folder. Open also routes the
 * browser's quiet reports into the error log, and Close removes that hook again.
 */
#include "browser_session.h"

#include "f_commfun.h"
#include "product/product.h"
#include "vcl/browser.h"
#include "vcl/browser_profile.h"

#include <QStandardPaths>

QString BrowserSession::Folder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // When the system reports no writable data location, the result is empty text, and Open passes
    // it to the profile unchanged.
    return data.isEmpty() ? QString() : data + u'/' + product::kDataFolder;
}

void BrowserSession::Open()
{
    TCppWebBrowser::OnQuietLog = [](const QString& text) { WriteLog(text, LogQuietly); };
    QString problem;
    BrowserProfile::Open(Folder(), &problem);
    FOpen = true;
    if (!problem.isEmpty())
        WriteLog(QStringLiteral("Browser session not kept, the browser runs off the record: ") + problem, LogQuietly);
}

void BrowserSession::Close()
{
    // Close also runs from the destructor, so a second call, or a call without Open, does nothing.
    if (!FOpen)
        return;
    FOpen = false;
    BrowserProfile::Close();
    TCppWebBrowser::OnQuietLog = nullptr;
}
