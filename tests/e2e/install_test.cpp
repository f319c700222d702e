// Installation of the program directory: `cmake --install` into a scratch prefix and the TGZ
// package unpacked into a scratch root, checked file by file.

#include "desktop_entry_reader.h"
#include "desktop_input.h"
#include "zorvik_process.h"
#include "product/product.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString BuildDir = QStringLiteral(ZORVIK_TEST_BUILD_DIR);
const QString ProgramDir = QStringLiteral(ZORVIK_TEST_PROGRAM_DIR);  // the build's program directory
const QString InstallDir = QStringLiteral(ZORVIK_TEST_INSTALL_DIR);   // relative to the prefix

QByteArray Content(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Checks a program directory and menu entry as installed for `prefix`, found under `root`
// (the same folder for a direct installation; a scratch root for an unpacked package).
void ExpectInstalledTree(const QString& root, const QString& prefix)
{
    const QString dir = root + prefix + u'/' + InstallDir + u'/';
    for (const QString& name : {product::kClientFile, product::kUpdaterFile}) {
        const QFileInfo program(dir + name);
        EXPECT_TRUE(program.isFile() && program.isExecutable()) << program.filePath().toStdString();
        EXPECT_EQ(Content(program.filePath()), Content(ProgramDir + name)) << name.toStdString();
    }
    for (const QString& name : {QStringLiteral("Setting.db"), QStringLiteral("connecting.html"), QStringLiteral("zorvik.png")}) {
        EXPECT_TRUE(QFileInfo(dir + name).isFile()) << name.toStdString();
        EXPECT_EQ(Content(dir + name), Content(ProgramDir + name)) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("log")).isDir());

    const QString menuEntry = root + prefix + QStringLiteral("/share/applications/zorvik.desktop");
    const auto values = ReadDesktopEntry(menuEntry);
    const QString installed = prefix + u'/' + InstallDir + u'/';
    EXPECT_EQ(values.value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(values.value(QStringLiteral("Name")), product::kApplicationTitle);
    EXPECT_EQ(ExecProgram(values.value(QStringLiteral("Exec"))), std::optional<QString>(installed + product::kClientFile));
    EXPECT_EQ(values.value(QStringLiteral("Path")), installed);
    EXPECT_EQ(values.value(QStringLiteral("Icon")), installed + QStringLiteral("zorvik.png"));
    EXPECT_EQ(values.value(QStringLiteral("StartupWMClass")), product::kWindowClass);
    EXPECT_EQ(ValidationErrors(menuEntry), QString());
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FScratch.isValid());
        for (const QString& name : {product::kClientFile, product::kUpdaterFile, QStringLiteral("Setting.db"), QStringLiteral("connecting.html"), QStringLiteral("zorvik.png")})
            ASSERT_TRUE(QFileInfo::exists(ProgramDir + name)) << "not built: " << name.toStdString();
    }

    // Characters that an Exec line must quote, so the menu entry's escaping is exercised.
    QString Prefix() const { return FScratch.path() + QStringLiteral("/prefix with $pace & 100%"); }
    QString ProgramDirInstalled() const { return Prefix() + u'/' + InstallDir + u'/'; }

    QString Install() const
    {
        return e2e::RunToEnd(QStringLiteral(ZORVIK_TEST_CMAKE), {QStringLiteral("--install"), BuildDir,
                                                       QStringLiteral("--prefix"), Prefix()});
    }

    QTemporaryDir FScratch;
};

TEST_F(InstallTest, InstallGivesACompleteProgramDirectoryAndMenuEntry)
{
    ASSERT_EQ(Install(), QString());
    ExpectInstalledTree(QString(), Prefix());
}

TEST_F(InstallTest, ReinstallKeepsTheAdministratorsSettings)
{
    ASSERT_EQ(Install(), QString());
    const QString db = ProgramDirInstalled() + QStringLiteral("Setting.db");
    {
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("configured here");
    }
    const QString html = ProgramDirInstalled() + QStringLiteral("connecting.html");
    ASSERT_TRUE(QFile::remove(html));

    ASSERT_EQ(Install(), QString());

    EXPECT_EQ(Content(db), QByteArray("configured here"));
    EXPECT_EQ(Content(html), Content(ProgramDir + QStringLiteral("connecting.html")));
}

// The package holds the tree of the prefix the build was configured with.
TEST_F(InstallTest, PackageUnpacksToTheTreeOfItsPrefix)
{
    const QString out = FScratch.path() + QStringLiteral("/package");
    ASSERT_EQ(e2e::RunToEnd(QStringLiteral(ZORVIK_TEST_CPACK),
                      {QStringLiteral("-G"), QStringLiteral("TGZ"), QStringLiteral("--config"),
                       BuildDir + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), out}),
              QString());
    const QStringList archives = QDir(out).entryList({QStringLiteral("*.tar.gz")}, QDir::Files);
    ASSERT_EQ(archives.size(), 1) << archives.join(u' ').toStdString();
    const QString root = FScratch.path() + QStringLiteral("/root");
    ASSERT_TRUE(QDir().mkpath(root));

    ASSERT_EQ(e2e::RunToEnd(QStringLiteral("tar"), {QStringLiteral("-xzf"), out + u'/' + archives.first(),
                                          QStringLiteral("-C"), root}),
              QString());

    ExpectInstalledTree(root, QStringLiteral(ZORVIK_TEST_CONFIGURED_PREFIX));
}

// The installed client, started in its program directory as the menu entry starts it, signs in
// against the demo service host and puts its shortcut, pointing at itself, on the desktop.
TEST_F(InstallTest, InstalledClientSignsInAgainstTheServiceHost)
{
    ASSERT_EQ(Install(), QString());
    e2e::Installation user;  // a home, a runtime directory and the end of every process started
    ASSERT_TRUE(user.Problem().isEmpty()) << user.Problem().toStdString();
    const QString desktop = user.Home() + QStringLiteral("/Desktop");
    ASSERT_TRUE(QDir().mkpath(desktop));
    e2e::ServiceHost host;
    const QString problem = host.Start();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    const auto diagnostics = [&] { return ("host log:\n" + host.Log() + "\n" + user.ClientOutput()).toStdString(); };

    const QString installed = ProgramDirInstalled() + product::kClientFile;
    ChildProcess client;
    ASSERT_TRUE(user.StartClient(client, installed, ProgramDirInstalled()));
    ASSERT_TRUE(host.WaitFor("GET", e2e::kWelcomePage)) << diagnostics();
    const auto login = e2e::screen::WaitFor(e2e::screen::kLoginWindow, client.Pid());
    ASSERT_TRUE(login) << diagnostics();
    // The desktop groups the window under the shortcut's entry and shows the program's icon.
    EXPECT_EQ(desktop::WindowClass(*login), product::kWindowClass);
    EXPECT_TRUE(desktop::HasIcon(*login));
    ASSERT_TRUE(e2e::screen::Type(*login, QStringLiteral("demo123")));
    ASSERT_TRUE(e2e::screen::Keys(*login, {QStringLiteral("Return")}));
    ASSERT_TRUE(host.WaitFor("GET", e2e::kSystemPage)) << diagnostics();
    EXPECT_TRUE(client.Running());

    const auto shortcut = ReadDesktopEntry(desktop + u'/' + product::kApplicationTitle + QStringLiteral(".desktop"));
    EXPECT_EQ(ExecProgram(shortcut.value(QStringLiteral("Exec"))), std::optional<QString>(installed));
    EXPECT_EQ(shortcut.value(QStringLiteral("Path")), ProgramDirInstalled());
    EXPECT_EQ(shortcut.value(QStringLiteral("StartupWMClass")), product::kWindowClass);
}

} // namespace
