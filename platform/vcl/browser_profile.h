#pragma once

#include <QString>

class QLocale;
class QWebEngineProfile;

// The application's one browser profile, shared by every browser so that pages can open windows
// in one another. Its downloads are handled by one download manager for all windows.
namespace BrowserProfile {

// Opens a profile that keeps cookies, local storage, IndexedDB and the HTTP cache in folder,
// which is made (and kept) readable by its owner only. When the folder cannot be used the
// profile is off the record and problem says why. Call before the first browser is made.
QWebEngineProfile* Open(const QString& folder, QString* problem);

// The open profile; an off-the-record one when none was opened.
QWebEngineProfile* Current();

// True when the current profile keeps its data on disk.
bool IsPersistent();

// Shuts the profile down so that its data are written out. Every page must be gone before.
void Close();

// The languages pages are asked for on a desktop in locale: its language in its territory, then
// the language alone ("zh-CN,zh;q=0.9"); empty for the C locale, which names no language.
QString AcceptLanguageFor(const QLocale& locale);

// Why a folder cannot hold the profile; empty when it can. Makes the folder owner-only.
QString PrepareFolder(const QString& folder);

} // namespace BrowserProfile
