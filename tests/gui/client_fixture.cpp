/*
 * Builds the client's Setting.db in the fixture's directory and points the global DB at a new TDB
 * on it. The file is made one of two ways: written directly through TestSettingsDb, or produced by
 * running the build's own cmake rule. SignIn shows a main window and drives the login window that
 * comes up, through the fixture's deferred actions. CloseSettings deletes DB and nulls the window
 * globals, so it belongs after each test.
 */
#include "client_fixture.h"

#include "Main.h"
#include "accedb.h"
#include "f_login.h"
#include "settings.h"
#include "test_settings_db.h"

#include <QFile>
#include <QProcess>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <optional>

namespace ClientFixture {

namespace {
bool Open(GuiFixture& f, const QString& cpass, const std::optional<QString>& serverUrl, QString* error)
{
    const QString path = f.path(QStringLiteral("Setting.db"));
    // Removes any earlier file so that Create starts from nothing.
    QFile::remove(path);
    // The ServerUrl column exists only when a URL is given, so OpenSettings with withServerUrl
    // false makes a table holding just CPass.
    const QString table = serverUrl ? QStringLiteral("CREATE TABLE BMConfig (ServerUrl VARCHAR(80) NULL, CPass TEXT)")
                                    : QStringLiteral("CREATE TABLE BMConfig (CPass TEXT)");
    const QString row = serverUrl ? QStringLiteral("INSERT INTO BMConfig VALUES ('%1', '%2')").arg(*serverUrl, cpass)
                                  : QStringLiteral("INSERT INTO BMConfig VALUES ('%1')").arg(cpass);
    if (!TestSettingsDb::Create(path, ZORVIK_DATABASE_PASSWORD, {table, row}, error))
        return false;
    // Any TDB left from an earlier call is deleted before DB is replaced.
    delete DB;
    DB = new TDB(nullptr, path);
    return true;
}
} // namespace

bool OpenSettings(GuiFixture& f, const QString& cpass, bool withServerUrl, QString* error)
{
    return Open(f, cpass, withServerUrl ? std::optional(f.server.base()) : std::nullopt, error);
}

bool OpenSettingsFor(GuiFixture& f, const QString& serverUrl, QString* error)
{
    return Open(f, TestSettingsDb::Hash(kPassword), serverUrl, error);
}

bool OpenShippedSettings(GuiFixture& f, const QString& serviceHost, QString* error)
{
    const QString path = f.path(QStringLiteral("Setting.db"));
    QProcess cmake;
    cmake.start(QStringLiteral(ZORVIK_CMAKE),
                {QStringLiteral("-DADMIN=" ZORVIK_ADMIN_TOOL), QStringLiteral("-DSOURCE=" ZORVIK_SETTING_SOURCE),
                 QStringLiteral("-DSERVICE_HOST=") + serviceHost, QStringLiteral("-DOUTPUT=") + path,
                 QStringLiteral("-P"), QStringLiteral(ZORVIK_SETTING_RULE)});
    // Fails if the rule runs past 60 seconds, crashes or exits non-zero; its stderr then becomes
    // the error text.
    if (!cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("the build's rule made no Setting.db: ") + QString::fromLocal8Bit(cmake.readAllStandardError());
        return false;
    }
    delete DB;
    DB = new TDB(nullptr, path);
    return true;
}

QString ShippedPassword()
{
    QFile source(QStringLiteral(ZORVIK_SETTING_SOURCE));
    if (!source.open(QIODevice::ReadOnly))
        return {};
    while (!source.atEnd()) {
        const QByteArray line = source.readLine().trimmed();
        // The first matching line wins, and its value is everything after the prefix:
        // "Password=abc" gives "abc". sizeof counts the terminating zero, hence the minus one.
        if (line.startsWith("Password="))
            return QString::fromUtf8(line.mid(int(sizeof "Password=") - 1));
    }
    // Empty when setting.ini can't be read or has no Password line.
    return {};
}

void CloseSettings()
{
    delete DB;
    DB = nullptr;
    // The windows are only forgotten here, not deleted.
    fm_login = nullptr;
    FormMain = nullptr;
}

TFormMain* SignIn(GuiFixture& f, const QString& typed)
{
    auto* main = new TFormMain();
    Application->SetMainForm(main);
    FormMain = main;
    // Types only once the login window exists, its button is enabled and the welcome page has been
    // requested.
    GuiFixture::when([&f] {
        return fm_login && fm_login->Button1->isEnabled()
               && !f.server.requestsTo("/brevmontvip/plugin/vipwelc.asp").isEmpty();
    }, [typed] {
        GuiFixture::click(fm_login->Edit1);
        fm_login->Edit1->setText(typed);
        GuiFixture::key(fm_login->Edit1, Qt::Key_Return);
    });
    main->showMaximized();  // returns when the modal login window has ended
    // A login window still set afterwards means the login did not end with OK.
    return fm_login == nullptr ? main : nullptr;
}

} // namespace ClientFixture
