#include "vcl/browser_profile.h"

#include "vcl/browser_downloads.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {
QPointer<QWebEngineProfile>& Profile()
{
    static QPointer<QWebEngineProfile> profile;
    return profile;
}

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                                          | QFile::WriteUser | QFile::ExeUser;

QWebEngineProfile* Adopt(QWebEngineProfile* profile, const QString& stagingRoot = {})
{
    // A page writes the clipboard only in answer to the user's click or key in it (Chromium lets a
    // copy command through with the user's gesture when pages are not given the clipboard), so a
    // page in the background cannot replace what the user copied; reading it stays with the
    // user's own paste.
    profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    const QString languages = BrowserProfile::AcceptLanguageFor(QLocale::system());
    if (!languages.isEmpty())
        profile->setHttpAcceptLanguage(languages);
    new DownloadManager(profile, stagingRoot);
    Profile() = profile;
    return profile;
}
} // namespace

namespace BrowserProfile {

QString AcceptLanguageFor(const QLocale& locale)
{
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return {};
    const QString language = QLocale::languageToCode(locale.language());
    if (locale.territory() == QLocale::AnyTerritory)
        return language;
    return language + QLatin1Char('-') + QLocale::territoryToCode(locale.territory()) + QStringLiteral(",")
           + language + QStringLiteral(";q=0.9");
}

QString PrepareFolder(const QString& folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return QStringLiteral("no data folder for the browser profile");
    const QFileInfo info(folder);
    if (!info.exists()) {
        if (!QDir().mkpath(info.absolutePath()) || !QDir().mkdir(folder, kOwnerOnly))
            return QStringLiteral("cannot create the browser profile folder ") + folder;
    } else if (!info.isDir()) {
        return QStringLiteral("the browser profile folder is not a folder: ") + folder;
    }
    if (!QFile::setPermissions(folder, kOwnerOnly))
        return QStringLiteral("cannot make the browser profile folder private: ") + folder;
    // A read-only or full file system shows itself on a small write.
    QFile probe(folder + QStringLiteral("/.write-test"));
    const bool written = probe.open(QIODevice::WriteOnly | QIODevice::Truncate)
                         && probe.write(QByteArray(4096, '\0')) == 4096 && probe.flush();
    const QString why = probe.errorString();  // before the removal, which has its own
    probe.close();
    probe.remove();
    if (!written)
        return QStringLiteral("cannot write in the browser profile folder ") + folder + QStringLiteral(": ") + why;
    return {};
}

QWebEngineProfile* Open(const QString& folder, QString* problem)
{
    Close();
    const QString why = PrepareFolder(folder);
    if (problem)
        *problem = why;
    if (!why.isEmpty())
        return Adopt(new QWebEngineProfile(qApp));
    auto* profile = new QWebEngineProfile(QStringLiteral("browser"), qApp);
    profile->setPersistentStoragePath(folder + QStringLiteral("/browser"));
    profile->setCachePath(folder + QStringLiteral("/cache"));
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // Session cookies end with the program, persistent ones when the server says.
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    // Unfinished downloads stay beside the profile, private and on the user's own disk.
    const QString staging = folder + QStringLiteral("/downloads");
    return Adopt(profile, QDir().mkpath(staging) ? staging : QString());
}

QWebEngineProfile* Current()
{
    if (!Profile())
        Adopt(new QWebEngineProfile(qApp));  // off the record
    return Profile();
}

bool IsPersistent()
{
    return Profile() && !Profile()->isOffTheRecord();
}

void Close()
{
    delete Profile().data();
}

} // namespace BrowserProfile
