// The Debian package as an administrator deploys it: built with cpack, installed with dpkg on a
// copy-on-write view of this machine (overlays over /usr, /etc and /var in a mount namespace of
// the test's own, so the machine itself never changes), and started by users through the launcher.
// Most users are homes of their own, started as root (the test's user); where ownership matters,
// real users are made in the overlay's /etc and start the launcher as themselves. The suite has a
// /tmp of its own, where those users may make what they like.

#include "desktop_entry_reader.h"
#include "zorvik_process.h"
#include "product/product.h"
#include "test_settings_db.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString BuildDir = QStringLiteral(ZORVIK_TEST_BUILD_DIR);
const QString Launcher = QStringLiteral("/usr/bin/zorvik");
const QString PackageDir = QStringLiteral("/usr/lib/zorvik");
const QString MachineSettings = QStringLiteral("/etc/zorvik/Setting.db");
const QString Admin = PackageDir + QStringLiteral("/zorvik-admin");
const QString MenuEntry = QStringLiteral("/usr/share/applications/zorvik.desktop");
const QString ThemeIcon = QStringLiteral("/usr/share/icons/hicolor/128x128/apps/zorvik.png");
// The client's start is seen without a display: Qt names the platform plugin it cannot find.
const QString ClientStartMark = QStringLiteral("zorvik-launch-probe");

QByteArray Content(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString Tool(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    return e2e::RunToEnd(program, arguments, input);
}

QString CopyDir(const QString& home) { return home + QStringLiteral("/.local/lib/zorvik"); }

QStringList Entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Gives path, and what it holds, to the user owner.
QString Give(const QString& owner, const QString& path)
{
    return Tool(QStringLiteral("chown"), {QStringLiteral("-hR"), owner + u':', path});
}

// The package built once for all tests, the same package one client version on, and the same
// version rebuilt (its client changed, as a build with another service host changes it).
struct Packages {
    QTemporaryDir dir;
    QString problem;
    QString current;
    QString newer;
    QString rebuilt;
};
Packages* Built = nullptr;
bool PrivateTmp = false;  // the suite's own /tmp is mounted

// The package current with client as its client and version as its version, written to made.
QString MakeVariantPackage(const QString& current, const QByteArray& client, const QString& version, const QString& made)
{
    const QString tree = made + QStringLiteral(".tree");
    if (QString p = Tool(QStringLiteral("dpkg-deb"), {QStringLiteral("-R"), current, tree}); !p.isEmpty())
        return p;
    const QString clientFile = tree + PackageDir + u'/' + product::kClientFile;
    WriteFile(clientFile, client, 0755);
    if (Content(clientFile) != client)
        return QStringLiteral("the client cannot be written into ") + tree;
    QByteArray control = Content(tree + QStringLiteral("/DEBIAN/control"));
    control.replace("Version: " + e2e::FileVersion().toUtf8() + '\n', "Version: " + version.toUtf8() + '\n');
    WriteFile(tree + QStringLiteral("/DEBIAN/control"), control);
    // dpkg keeps the files' checksums from the package: the client's must be its own.
    QByteArray sums;
    for (const QByteArray& line : Content(tree + QStringLiteral("/DEBIAN/md5sums")).split('\n')) {
        if (line.endsWith(QFile::encodeName(product::kClientFile)))
            sums += QCryptographicHash::hash(client, QCryptographicHash::Md5).toHex() + "  " + line.mid(34) + '\n';
        else if (!line.isEmpty())
            sums += line + '\n';
    }
    WriteFile(tree + QStringLiteral("/DEBIAN/md5sums"), sums);
    // gzip: quicker to make than the default, the same to dpkg.
    return Tool(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Zgzip"), QStringLiteral("-b"), tree, made});
}

// The installed package's client, read from the package file.
QByteArray PackagedClient(const QString& package, const QString& work)
{
    const QString tree = work + QStringLiteral("/current.tree");
    if (!Tool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), package, tree}).isEmpty())
        return {};
    return Content(tree + PackageDir + u'/' + product::kClientFile);
}

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installs a package on an overlay of the machine: needs root";
        // This thread and every process it starts get mounts of their own; the machine keeps its.
        if (::unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "needs a mount namespace of its own: " << std::strerror(errno);
        const QString problem = Tool(QStringLiteral("mount"), {QStringLiteral("--make-rprivate"), QStringLiteral("/")});
        const QString tmp = problem.isEmpty() ? MountPrivateTmp() : problem;
        Built = new Packages;
        Built->problem = tmp;
        if (!Built->problem.isEmpty())
            return;
        const QString out = Built->dir.filePath(QStringLiteral("out"));
        Built->problem = Tool(QStringLiteral(ZORVIK_TEST_CPACK), {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                                                              BuildDir + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), out});
        Built->current = out + QStringLiteral("/zorvik_%1_amd64.deb").arg(e2e::FileVersion());
        if (Built->problem.isEmpty() && !QFileInfo(Built->current).isFile())
            Built->problem = QStringLiteral("cpack made no %1: %2").arg(Built->current, QDir(out).entryList().join(u' '));
        Built->newer = Built->dir.filePath(QStringLiteral("zorvik_%1_amd64.deb").arg(e2e::NextFileVersion()));
        if (Built->problem.isEmpty())
            Built->problem = MakeVariantPackage(Built->current, Content(e2e::NextProgramDir() + u'/' + product::kClientFile),
                                                e2e::NextFileVersion(), Built->newer);
        // A byte more after the program's end changes the file, not what it does or its version record.
        Built->rebuilt = Built->dir.filePath(QStringLiteral("rebuilt/zorvik_%1_amd64.deb").arg(e2e::FileVersion()));
        if (Built->problem.isEmpty() && QDir().mkpath(Built->dir.filePath(QStringLiteral("rebuilt"))))
            Built->problem = MakeVariantPackage(Built->current, PackagedClient(Built->current, Built->dir.path()) + '\n', e2e::FileVersion(),
                                                Built->rebuilt);
    }
    static void TearDownTestSuite()
    {
        delete Built;
        Built = nullptr;
        if (PrivateTmp)
            ::umount2("/tmp", MNT_DETACH);
        PrivateTmp = false;
    }

    // An empty /tmp (a tmpfs) over the machine's, which keeps only the display's socket folder.
    static QString MountPrivateTmp()
    {
        const int x11 = ::open("/tmp/.X11-unix", O_PATH | O_DIRECTORY | O_CLOEXEC);
        QString problem;
        PrivateTmp = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
        if (!PrivateTmp)
            problem = QStringLiteral("no tmpfs on /tmp: ") + QString::fromLocal8Bit(std::strerror(errno));
        else if (x11 >= 0 && (::mkdir("/tmp/.X11-unix", 01777) != 0
                              || ::mount(QByteArray("/proc/self/fd/" + QByteArray::number(x11)).constData(), "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) != 0))
            problem = QStringLiteral("the display's sockets cannot be seen in /tmp: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (x11 >= 0)
            ::close(x11);
        return problem;
    }

    // A fresh copy-on-write view of the machine for each test.
    void SetUp() override
    {
        if (!Built)
            GTEST_SKIP() << "the suite was skipped: needs root and a mount namespace of its own";
        ASSERT_TRUE(Built->problem.isEmpty()) << Built->problem.toStdString();
        ASSERT_TRUE(FLayers.isValid());
        for (const QString& top : {QStringLiteral("/usr"), QStringLiteral("/etc"), QStringLiteral("/var")}) {
            const QString upper = FLayers.path() + top;
            const QString work = upper + QStringLiteral(".work");
            ASSERT_TRUE(QDir().mkpath(upper) && QDir().mkpath(work));
            ASSERT_EQ(Tool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("overlay"), QStringLiteral("overlay"), QStringLiteral("-o"),
                                                    QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3").arg(top, upper, work), top}),
                      QString());
            FMounted.prepend(top);
        }
    }
    void TearDown() override
    {
        for (const QString& mount : FMounted)
            Tool(QStringLiteral("umount"), {QStringLiteral("-l"), mount});
    }

    static QString Install(const QString& package)
    {
        return Tool(QStringLiteral("dpkg"), {QStringLiteral("-i"), package});
    }

    // Mounts something for a test, undone at its end.
    QString Mount(const QStringList& arguments)
    {
        const QString problem = Tool(QStringLiteral("mount"), arguments);
        if (problem.isEmpty())
            FMounted.prepend(arguments.last());
        return problem;
    }

    struct Launch {
        std::optional<int> status;
        QString output;
        bool clientStarted = false;
    };

    // Who starts the launcher: the test's own user (root) in a home of the session's, or a real
    // user of the overlay in their home.
    struct Account {
        QString name;  // empty: the test's own user
        QString home;
    };

    // A real user of the overlay, with a home of their own.
    QString AddRealUser(const QString& name, Account* account)
    {
        const QString homes = FLayers.filePath(QStringLiteral("home"));
        if (!QDir().mkpath(homes) || ::chmod(QFile::encodeName(FLayers.path()).constData(), 0755) != 0)
            return QStringLiteral("no folder for the homes");
        *account = {name, homes + u'/' + name};
        return Tool(QStringLiteral("useradd"), {QStringLiteral("--create-home"), QStringLiteral("--home-dir"), account->home, name});
    }

    // The launcher started in the session (whose processes end with it) by account.
    static bool StartLauncher(e2e::Installation& session, const Account& account, ChildProcess& process, QStringList changes = {})
    {
        if (account.name.isEmpty())
            return session.StartClient(process, Launcher, account.home, {}, changes);
        changes << QStringLiteral("HOME=") + account.home << QStringLiteral("XDG_RUNTIME_DIR");
        return session.StartClient(process, QStringLiteral("/usr/bin/setpriv"), account.home,
                                   {QStringLiteral("--reuid=") + account.name, QStringLiteral("--regid=") + account.name,
                                    QStringLiteral("--init-groups"), Launcher},
                                   changes);
    }

    // The launcher started from a user's session without a display: it ends with its message, or
    // becomes the client, which ends at once for want of the display.
    static bool StartWithoutDisplay(e2e::Installation& session, const Account& account, ChildProcess& process)
    {
        return StartLauncher(session, account, process,
                             {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM=") + ClientStartMark});
    }
    static Launch LaunchWithoutDisplay(e2e::Installation& session, const Account& account)
    {
        const qsizetype before = session.ClientOutput().size();
        ChildProcess process;
        Launch result;
        if (!StartWithoutDisplay(session, account, process))
            return result;
        result.status = process.WaitForEnd();
        result.output = session.ClientOutput().mid(before).section(u'\n', 1);  // after the start's heading
        result.clientStarted = result.output.contains(ClientStartMark);
        return result;
    }
    static Launch LaunchWithoutDisplay(e2e::Installation& user) { return LaunchWithoutDisplay(user, {{}, user.Home()}); }

    // The user's copy holds every program file of the package as packaged, a Setting.db and a log
    // folder. Setting.db is compared byte for byte: read as UTF-8 text, an encrypted file can
    // compare unequal to itself.
    static void ExpectCompleteCopy(const QString& home, const QByteArray& settings)
    {
        const QString copy = CopyDir(home);
        const QStringList files = QDir(PackageDir).entryList(QDir::Files);
        EXPECT_TRUE(files.contains(product::kClientFile) && files.contains(product::kUpdaterFile)) << files.join(u' ').toStdString();
        for (const QString& name : files) {
            EXPECT_EQ(Content(copy + u'/' + name), Content(PackageDir + u'/' + name)) << name.toStdString();
            EXPECT_EQ(QFileInfo(copy + u'/' + name).isExecutable(), QFileInfo(PackageDir + u'/' + name).isExecutable()) << name.toStdString();
        }
        EXPECT_EQ(Content(copy + QStringLiteral("/Setting.db")), settings);
        EXPECT_EQ(QFileInfo(copy + QStringLiteral("/Setting.db")).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        EXPECT_TRUE(QFileInfo(copy + QStringLiteral("/log")).isDir());
        EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.local/lib/.zorvik.new")));
    }

    QTemporaryDir FLayers;
    QStringList FMounted;
};

TEST_F(PackageTest, PackageHoldsTheSystemFilesAndDependsOnRunTimePackagesOnly)
{
    QString lintian;
    const QString problem = Tool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("lintian --tag-display-limit 0 \"$0\" > \"$1\" 2>&1; true"),
                                                       Built->current, FLayers.filePath(QStringLiteral("lintian.txt"))});
    ASSERT_EQ(problem, QString());
    lintian = QString::fromUtf8(Content(FLayers.filePath(QStringLiteral("lintian.txt"))));
    for (const QString& line : lintian.split(u'\n'))
        EXPECT_FALSE(line.startsWith(QStringLiteral("E:"))) << line.toStdString();

    const QString fields = FLayers.filePath(QStringLiteral("fields.txt"));
    ASSERT_EQ(Tool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("dpkg-deb -f \"$0\" Package Version Architecture Depends Recommends > \"$1\""),
                                         Built->current, fields}),
              QString());
    const QString control = QString::fromUtf8(Content(fields));
    const QString depends = QRegularExpression(QStringLiteral("(?:^|\n)Depends:([^\n]*)")).match(control).captured(1);
    EXPECT_TRUE(control.contains(QStringLiteral("Package: zorvik\n"))) << control.toStdString();
    EXPECT_TRUE(control.contains(QStringLiteral("Version: %1\n").arg(e2e::FileVersion()))) << control.toStdString();
    EXPECT_TRUE(control.contains(QStringLiteral("Architecture: amd64\n"))) << control.toStdString();
    // Found from the binaries, besides what is only loaded at run time.
    for (const QString& runtime : {QStringLiteral("libqt6webenginecore6 "), QStringLiteral("libqt6widgets6 "), QStringLiteral("libsqlcipher"),
                                   QStringLiteral("libsodium"), QStringLiteral("libqt6webenginecore6-bin"), QStringLiteral("libcurl4"),
                                   // the client's Chinese texts are never boxes of missing glyphs
                                   QStringLiteral("fonts-noto-cjk | fonts-wqy-zenhei")})
        EXPECT_TRUE(depends.contains(runtime)) << runtime.toStdString() << " in " << control.toStdString();
    // The toolkit's own texts in the desktop's language.
    EXPECT_TRUE(control.contains(QRegularExpression(QStringLiteral("\nRecommends:[^\n]*qt6-translations-l10n")))) << control.toStdString();
    EXPECT_FALSE(control.contains(QStringLiteral("-dev"))) << control.toStdString();
}

// The administrator installs the package and sets the machine's password; two users each get a
// copy of their own, with that password, and sign in.
TEST_F(PackageTest, EachUserGetsACopyOfTheirOwnThatSignsInWithTheMachinesSettings)
{
    ASSERT_EQ(Install(Built->current), QString());
    for (const QString& name : {Launcher, Admin, MachineSettings, MenuEntry, ThemeIcon, PackageDir + u'/' + product::kClientFile,
                                PackageDir + u'/' + product::kUpdaterFile, PackageDir + QStringLiteral("/connecting.html"),
                                PackageDir + u'/' + product::kIconFile})
        EXPECT_TRUE(QFileInfo(name).isFile()) << name.toStdString();
    const auto menu = ReadDesktopEntry(MenuEntry);
    EXPECT_EQ(menu.value(QStringLiteral("Exec")), Launcher);
    EXPECT_EQ(menu.value(QStringLiteral("Icon")), QStringLiteral("zorvik"));
    EXPECT_EQ(menu.value(QStringLiteral("StartupWMClass")), product::kWindowClass);
    EXPECT_EQ(ValidationErrors(MenuEntry), QString());

    const QString password = QStringLiteral("corp42");
    ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), MachineSettings, QStringLiteral("set-password"), QStringLiteral("--password-stdin")},
                  password.toUtf8() + '\n'),
              QString());
    const QByteArray machineSettings = Content(MachineSettings);

    e2e::ServiceHost host;
    ASSERT_EQ(host.Start(), QString());
    e2e::Installation users[2];
    for (int i = 0; i < 2; ++i) {
        e2e::Installation& user = users[i];
        ASSERT_EQ(user.Problem(), QString());
        const QString desktop = user.Home() + QStringLiteral("/Desktop");
        ASSERT_TRUE(QDir().mkpath(desktop));
        const auto diagnostics = [&] { return ("host log:\n" + host.Log() + "\n" + user.ClientOutput()).toStdString(); };
        ChildProcess client;
        ASSERT_TRUE(user.StartClient(client, Launcher, user.Home()));
        // The launcher becomes the client: the login window is its process's.
        const auto login = e2e::screen::WaitFor(e2e::screen::kLoginWindow, client.Pid());
        ASSERT_TRUE(login) << diagnostics();
        ExpectCompleteCopy(user.Home(), machineSettings);
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(client.Pid())).canonicalFilePath(), CopyDir(user.Home()));
        ASSERT_TRUE(e2e::screen::Type(*login, password));
        ASSERT_TRUE(e2e::screen::Keys(*login, {QStringLiteral("Return")}));
        ASSERT_TRUE(host.WaitFor("GET", e2e::kSystemPage, i + 1)) << diagnostics();
        // The desktop shortcut starts the launcher as the menu does, so the copy stays current.
        const auto shortcut = ReadDesktopEntry(desktop + u'/' + product::kApplicationTitle + QStringLiteral(".desktop"));
        EXPECT_EQ(ExecProgram(shortcut.value(QStringLiteral("Exec"))), std::optional<QString>(Launcher));
        EXPECT_EQ(shortcut.value(QStringLiteral("Path")), CopyDir(user.Home()) + u'/');
        user.EndAllProcesses();
    }
}

// An upgraded package brings older copies up to its client, leaves a copy that updated itself past
// it alone, and keeps every Setting.db: the machine's and the users'.
TEST_F(PackageTest, UpgradeRefreshesOlderCopiesOnlyAndKeepsEverySetting)
{
    ASSERT_EQ(Install(Built->current), QString());
    ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), MachineSettings, QStringLiteral("set-server-url"), QStringLiteral("http://crm.corp.example")}), QString());
    const QByteArray machineSettings = Content(MachineSettings);
    const QByteArray packagedClient = Content(PackageDir + u'/' + product::kClientFile);

    e2e::Installation behind, ahead, cramped;
    // A home with room for the packaged copy and little more.
    qint64 packageSize = 0;
    for (const QFileInfo& file : QDir(PackageDir).entryInfoList(QDir::Files))
        packageSize += file.size();
    ASSERT_EQ(Mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("mode=0700,size=%1").arg(packageSize + (512 << 10)),
                     QStringLiteral("tmpfs"), cramped.Home()}),
              QString());
    for (e2e::Installation* user : {&behind, &ahead, &cramped}) {
        ASSERT_EQ(user->Problem(), QString());
        const Launch first = LaunchWithoutDisplay(*user);
        ASSERT_TRUE(first.clientStarted) << first.output.toStdString();
        ExpectCompleteCopy(user->Home(), machineSettings);
        // Each user's own settings from now on.
        ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), CopyDir(user->Home()) + QStringLiteral("/Setting.db"), QStringLiteral("set-server-url"),
                              QStringLiteral("http://own.example/") + user->Home().section(u'/', -2, -2)}),
                  QString());
    }
    // One client updated itself past the package, as Zorvikpatch leaves it.
    const QString aheadClient = CopyDir(ahead.Home()) + u'/' + product::kClientFile;
    ASSERT_TRUE(QFile::remove(aheadClient));
    ASSERT_TRUE(QFile::copy(e2e::NextProgramDir() + u'/' + product::kClientFile, aheadClient));
    const QByteArray selfUpdated = Content(aheadClient);
    const QByteArray behindSettings = Content(CopyDir(behind.Home()) + QStringLiteral("/Setting.db"));
    const QByteArray aheadSettings = Content(CopyDir(ahead.Home()) + QStringLiteral("/Setting.db"));
    const QByteArray crampedSettings = Content(CopyDir(cramped.Home()) + QStringLiteral("/Setting.db"));

    // The package older than the copy: the copy stays.
    Launch again = LaunchWithoutDisplay(ahead);
    EXPECT_TRUE(again.clientStarted) << again.output.toStdString();
    EXPECT_EQ(Content(aheadClient), selfUpdated);

    ASSERT_EQ(Install(Built->newer), QString());
    EXPECT_EQ(Content(MachineSettings), machineSettings);
    const QByteArray upgradedClient = Content(PackageDir + u'/' + product::kClientFile);
    ASSERT_NE(upgradedClient, packagedClient);

    again = LaunchWithoutDisplay(behind);
    EXPECT_TRUE(again.clientStarted) << again.output.toStdString();
    EXPECT_EQ(Content(CopyDir(behind.Home()) + u'/' + product::kClientFile), upgradedClient);
    EXPECT_EQ(Content(CopyDir(behind.Home()) + QStringLiteral("/Setting.db")), behindSettings);
    ExpectCompleteCopy(behind.Home(), behindSettings);

    // No room for the new client: the copy keeps its client and its settings, and nothing starts
    // until there is room.
    const QString crampedClient = CopyDir(cramped.Home()) + u'/' + product::kClientFile;
    again = LaunchWithoutDisplay(cramped);
    EXPECT_FALSE(again.clientStarted) << again.output.toStdString();
    EXPECT_TRUE(again.output.startsWith(QStringLiteral("zorvik: ")) && again.output.contains(QStringLiteral("No space left on device")))
        << again.output.toStdString();
    EXPECT_EQ(Content(crampedClient), packagedClient);
    EXPECT_EQ(Content(CopyDir(cramped.Home()) + QStringLiteral("/Setting.db")), crampedSettings);
    EXPECT_FALSE(QFileInfo::exists(CopyDir(cramped.Home()) + QStringLiteral("/.Zorvik.exe.new")));
    ASSERT_EQ(Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=%1").arg(upgradedClient.size() * 4), cramped.Home()}), QString());
    again = LaunchWithoutDisplay(cramped);
    EXPECT_TRUE(again.clientStarted) << again.output.toStdString();
    ExpectCompleteCopy(cramped.Home(), crampedSettings);
    Tool(QStringLiteral("umount"), {QStringLiteral("-R"), cramped.Home()});

    // The same version as the package: nothing to bring.
    again = LaunchWithoutDisplay(ahead);
    EXPECT_TRUE(again.clientStarted) << again.output.toStdString();
    EXPECT_EQ(Content(aheadClient), selfUpdated);
    EXPECT_EQ(Content(CopyDir(ahead.Home()) + QStringLiteral("/Setting.db")), aheadSettings);
}

// A copy follows the package's build, not only its version: a package installed after the copy's
// programs were made brings its programs, whether it is newer, the same version rebuilt or older;
// a client that updated itself later than the package was installed is kept. The user's settings
// stay in every case.
TEST_F(PackageTest, CopyFollowsThePackagesBuildUnlessItUpdatedItselfSince)
{
    const QByteArray selfUpdate = Content(e2e::NextProgramDir() + u'/' + product::kClientFile);
    struct Case {
        const char* name;
        QString madeFrom;          // the package the user's copy is made from
        bool updatedBefore;        // the client updates itself before the next package is installed
        QString installed;         // the package installed then
        bool updatedAfter;         // the client updates itself after that
        bool keepsItsUpdate;       // else the copy has the installed package's client
    };
    const Case cases[] = {
        {"a same-version rebuild", Built->current, false, Built->rebuilt, false, false},
        {"a rollback: the package older than the copy", Built->newer, false, Built->current, false, false},
        {"a package installed after the client updated itself", Built->current, true, Built->rebuilt, false, false},
        {"a client that updated itself after the package was installed", Built->current, false, Built->rebuilt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Install(c.madeFrom), QString());
        e2e::Installation user;
        ASSERT_EQ(user.Problem(), QString());
        const Launch first = LaunchWithoutDisplay(user);
        ASSERT_TRUE(first.clientStarted) << first.output.toStdString();
        const QString settings = CopyDir(user.Home()) + QStringLiteral("/Setting.db");
        ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), settings, QStringLiteral("set-server-url"), QStringLiteral("http://own.example")}), QString());
        const QByteArray ownSettings = Content(settings);
        // As Zorvikpatch leaves it: the client replaced by the service host's.
        const QString client = CopyDir(user.Home()) + u'/' + product::kClientFile;
        const auto updateItself = [&] { return QFile::remove(client) && (WriteFile(client, selfUpdate, 0755), true); };
        if (c.updatedBefore) {
            ASSERT_TRUE(updateItself());
        }
        ASSERT_EQ(Install(c.installed), QString());
        const QByteArray installedClient = Content(PackageDir + u'/' + product::kClientFile);
        ASSERT_NE(installedClient, Content(client));
        if (c.updatedAfter) {
            ASSERT_TRUE(updateItself());
        }

        const Launch next = LaunchWithoutDisplay(user);
        EXPECT_TRUE(next.clientStarted) << next.output.toStdString();
        if (c.keepsItsUpdate) {
            EXPECT_EQ(Content(client), selfUpdate);
        } else {
            ExpectCompleteCopy(user.Home(), ownSettings);
        }
        EXPECT_EQ(Content(settings), ownSettings);
        ASSERT_EQ(Tool(QStringLiteral("dpkg"), {QStringLiteral("-P"), QStringLiteral("zorvik")}), QString());
    }
}

// The administrator's later changes to the machine's settings reach every user's copy at its next
// start: the server address and the sign-in password, whatever else the user's file holds kept.
// A start after that, with the machine's settings unchanged, leaves the user's file as it is.
TEST_F(PackageTest, MachineSettingsChangedAfterCopiesExistReachEveryUser)
{
    ASSERT_EQ(Install(Built->current), QString());
    const QByteArray key = QByteArrayLiteral(ZORVIK_TEST_DATABASE_KEY);
    const auto field = [&](const QString& file, const QString& name) {
        return TestSettingsDb::Value(file, key, QStringLiteral("select %1 from BMConfig").arg(name));
    };
    e2e::Installation users[2];
    for (e2e::Installation& user : users) {
        ASSERT_EQ(user.Problem(), QString());
        const Launch first = LaunchWithoutDisplay(user);
        ASSERT_TRUE(first.clientStarted) << first.output.toStdString();
    }
    // One user's file holds something of their own besides the settings.
    const QString ownersSettings = CopyDir(users[1].Home()) + QStringLiteral("/Setting.db");
    QString error;
    ASSERT_TRUE(TestSettingsDb::Create(ownersSettings, key, {QStringLiteral("CREATE TABLE Notes (Text VARCHAR(80))"),
                                                             QStringLiteral("INSERT INTO Notes VALUES ('kept')")},
                                       &error))
        << error.toStdString();

    ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), MachineSettings, QStringLiteral("set-password"), QStringLiteral("--password-stdin")}, "corp42\n"), QString());
    ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), MachineSettings, QStringLiteral("set-server-url"), QStringLiteral("https://crm.corp.example")}), QString());
    const QString password = field(MachineSettings, QStringLiteral("CPass"));
    ASSERT_TRUE(password.startsWith(QStringLiteral("$argon2"))) << password.toStdString();

    for (e2e::Installation& user : users) {
        const QString settings = CopyDir(user.Home()) + QStringLiteral("/Setting.db");
        ASSERT_NE(field(settings, QStringLiteral("CPass")), password);
        const Launch next = LaunchWithoutDisplay(user);
        EXPECT_TRUE(next.clientStarted) << next.output.toStdString();
        EXPECT_EQ(field(settings, QStringLiteral("CPass")), password);
        EXPECT_EQ(field(settings, QStringLiteral("ServerUrl")), QStringLiteral("https://crm.corp.example"));
        EXPECT_EQ(QFileInfo(settings).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        EXPECT_FALSE(QFileInfo::exists(CopyDir(user.Home()) + QStringLiteral("/.Setting.db.new")));
        const QByteArray taken = Content(settings);
        const Launch again = LaunchWithoutDisplay(user);
        EXPECT_TRUE(again.clientStarted) << again.output.toStdString();
        EXPECT_EQ(Content(settings), taken);
    }
    EXPECT_EQ(TestSettingsDb::Value(ownersSettings, key, QStringLiteral("select Text from Notes")), QStringLiteral("kept"));
}

// Homes the launcher cannot use: it says what is wrong, starts nothing and loses nothing; once the
// cause is gone, the next start makes a complete copy. It trusts only what the user alone owns:
// a folder on the way to the copy, a file of the copy or the lock that is a link, another user's,
// or writable by others keeps it from starting anything. Where ownership matters, the user and
// the other user are real users.
TEST_F(PackageTest, HomesThatCannotHoldACopyAreToldAndLoseNothing)
{
    ASSERT_EQ(Install(Built->current), QString());
    qint64 packageSize = 0;
    for (const QFileInfo& file : QDir(PackageDir).entryInfoList(QDir::Files))
        packageSize += file.size();
    Account other;
    ASSERT_EQ(AddRealUser(QStringLiteral("zorvikother"), &other), QString());

    struct Case {
        const char* name;
        bool realUser;                                        // else the test's own user
        std::function<QString(const Account& user)> spoil;    // empty on success, else why not
        const char* message;                                  // part of what the launcher says; ~ is the home
        std::function<void(const Account& user)> expectKept;  // what must still be there
        std::function<QString(const Account& user)> mend;     // undoes the cause
    };
    const auto write = [](const QString& name, const QByteArray& content, mode_t mode = 0644) {
        return QDir().mkpath(QFileInfo(name).path()) && (WriteFile(name, content, mode), true) ? QString() : QStringLiteral("cannot write ") + name;
    };
    // A program folder holding the package's files with client as the client, and settings.
    const auto plant = [&](const QString& dir, const QString& client, const QByteArray& settings) {
        if (!QDir().mkpath(dir + QStringLiteral("/log")))
            return QStringLiteral("cannot make ") + dir;
        for (const QString& name : QDir(PackageDir).entryList(QDir::Files)) {
            const QString from = name == product::kClientFile ? client : PackageDir + u'/' + name;
            if (!QFile::copy(from, dir + u'/' + name))
                return QStringLiteral("cannot copy ") + from;
        }
        return write(dir + QStringLiteral("/Setting.db"), settings, 0600);
    };
    const QString mine = QStringLiteral("/elsewhere");
    // The other user's folder in /tmp that anyone may write into, holding a client that runs if
    // started: its start is the client's mark in the output.
    const QString planted = QStringLiteral("/tmp/zorvik-planted");
    const QString nextClient = e2e::NextProgramDir() + u'/' + product::kClientFile;
    const Case cases[] = {
        {"read-only home", false,
         [&](const Account& user) {
             if (QString p = Mount({QStringLiteral("--bind"), user.home, user.home}); !p.isEmpty())
                 return p;
             return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), user.home});
         },
         "Read-only file system", [](const Account&) {},
         [&](const Account& user) { return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,rw"), user.home}); }},
        {"program folder is a symbolic link", false,
         [&](const Account& user) {
             if (QString p = write(user.home + mine + QStringLiteral("/Setting.db"), "the user's settings"); !p.isEmpty())
                 return p;
             return QDir().mkpath(user.home + QStringLiteral("/.local/lib")) && QFile::link(user.home + mine, CopyDir(user.home)) ? QString() : QStringLiteral("no link");
         },
         "~/.local/lib/zorvik is a symbolic link to ~/elsewhere: ",
         [&](const Account& user) {
             EXPECT_EQ(QFileInfo(CopyDir(user.home)).symLinkTarget(), user.home + mine);
             EXPECT_EQ(Content(user.home + mine + QStringLiteral("/Setting.db")), QByteArray("the user's settings"));
             EXPECT_EQ(Entries(user.home + mine), QStringList{QStringLiteral("Setting.db")});
         },
         [](const Account& user) { return QFile::remove(CopyDir(user.home)) ? QString() : QStringLiteral("link stays"); }},
        {"program folder is a file", false,
         [&](const Account& user) { return write(CopyDir(user.home), "the user's file"); },
         "is not a folder",
         [](const Account& user) { EXPECT_EQ(Content(CopyDir(user.home)), QByteArray("the user's file")); },
         [](const Account& user) { return QFile::remove(CopyDir(user.home)) ? QString() : QStringLiteral("file stays"); }},
        {"disk full during the copy", false,
         [&](const Account& user) {
             return Mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("mode=0700,size=%1").arg(packageSize / 2), QStringLiteral("tmpfs"), user.home});
         },
         "No space left on device",
         [](const Account& user) {
             EXPECT_FALSE(QFileInfo::exists(CopyDir(user.home)));
             EXPECT_FALSE(QFileInfo::exists(user.home + QStringLiteral("/.local/lib/.zorvik.new")));
         },
         [&](const Account& user) {
             return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=%1").arg(packageSize * 3), user.home});
         }},
        {"~/.local/lib is a link to another user's folder", true,
         [&](const Account& user) {
             if (QString p = plant(planted + QStringLiteral("/zorvik"), nextClient, QByteArray()); !p.isEmpty())
                 return p;
             if (::chmod(QFile::encodeName(planted).constData(), 0777) != 0)
                 return QStringLiteral("no mode 0777");
             if (QString p = Give(other.name, planted); !p.isEmpty())
                 return p;
             if (!QDir().mkpath(user.home + QStringLiteral("/.local")) || !QFile::link(planted, user.home + QStringLiteral("/.local/lib")))
                 return QStringLiteral("no link");
             return Give(user.name, user.home + QStringLiteral("/.local"));
         },
         "~/.local/lib is a symbolic link to /tmp/zorvik-planted: ",
         [&](const Account&) {
             // Nothing of the user's was made there, not even the lock.
             EXPECT_EQ(Entries(planted), QStringList{QStringLiteral("zorvik")});
             EXPECT_EQ(Content(planted + QStringLiteral("/zorvik/Setting.db")), QByteArray());
             EXPECT_EQ(Content(planted + QStringLiteral("/zorvik/") + product::kClientFile), Content(nextClient));
         },
         [](const Account& user) { return QFile::remove(user.home + QStringLiteral("/.local/lib")) ? QString() : QStringLiteral("link stays"); }},
        {"program folder is another user's", true,
         [&](const Account& user) {
             if (QString p = plant(CopyDir(user.home), nextClient, Content(MachineSettings)); !p.isEmpty())
                 return p;
             if (QString p = Give(user.name, user.home + QStringLiteral("/.local")); !p.isEmpty())
                 return p;
             return Give(other.name, CopyDir(user.home));
         },
         "~/.local/lib/zorvik belongs to the user zorvikother, not to you",
         [&](const Account& user) {
             EXPECT_EQ(QFileInfo(CopyDir(user.home)).owner(), other.name);
             EXPECT_EQ(Content(CopyDir(user.home) + u'/' + product::kClientFile), Content(nextClient));
         },
         [](const Account& user) { return QDir(CopyDir(user.home)).removeRecursively() ? QString() : QStringLiteral("folder stays"); }},
        {"a program file of the copy is another user's", true,
         [&](const Account& user) {
             if (QString p = plant(CopyDir(user.home), PackageDir + u'/' + product::kClientFile, Content(MachineSettings)); !p.isEmpty())
                 return p;
             if (QString p = Give(user.name, user.home + QStringLiteral("/.local")); !p.isEmpty())
                 return p;
             return Give(other.name, CopyDir(user.home) + u'/' + product::kUpdaterFile);
         },
         "~/.local/lib/zorvik/Zorvikpatch.exe belongs to the user zorvikother, not to you",
         [&](const Account& user) {
             EXPECT_EQ(QFileInfo(CopyDir(user.home) + u'/' + product::kUpdaterFile).owner(), other.name);
         },
         [&](const Account& user) { return Give(user.name, CopyDir(user.home) + u'/' + product::kUpdaterFile); }},
        {"a folder on the way is writable by its group", false,
         [&](const Account& user) {
             return QDir().mkpath(user.home + QStringLiteral("/.local/lib")) && ::chmod(QFile::encodeName(user.home + QStringLiteral("/.local")).constData(), 0775) == 0
                        ? QString() : QStringLiteral("no mode 0775");
         },
         "~/.local can be changed by other users (mode 0775)",
         [](const Account& user) { EXPECT_FALSE(QFileInfo::exists(CopyDir(user.home))); },
         [](const Account& user) {
             return ::chmod(QFile::encodeName(user.home + QStringLiteral("/.local")).constData(), 0755) == 0 ? QString() : QStringLiteral("mode stays");
         }},
        {"the lock is a symbolic link", false,
         [&](const Account& user) {
             if (QString p = write(user.home + mine + QStringLiteral("/lock"), "another file"); !p.isEmpty())
                 return p;
             return QDir().mkpath(user.home + QStringLiteral("/.local/lib")) && QFile::link(user.home + mine + QStringLiteral("/lock"), user.home + QStringLiteral("/.local/lib/.zorvik.lock"))
                        ? QString() : QStringLiteral("no link");
         },
         "~/.local/lib/.zorvik.lock is a symbolic link to ~/elsewhere/lock: ",
         [&](const Account& user) {
             EXPECT_EQ(Content(user.home + mine + QStringLiteral("/lock")), QByteArray("another file"));
             EXPECT_FALSE(QFileInfo::exists(CopyDir(user.home)));
         },
         [](const Account& user) { return QFile::remove(user.home + QStringLiteral("/.local/lib/.zorvik.lock")) ? QString() : QStringLiteral("link stays"); }},
    };

    int realUsers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Installation session;
        ASSERT_EQ(session.Problem(), QString());
        Account user{{}, session.Home()};
        if (c.realUser) {
            ASSERT_EQ(AddRealUser(QStringLiteral("zorvikuser%1").arg(++realUsers), &user), QString());
        }
        ASSERT_EQ(c.spoil(user), QString());
        const Launch refused = LaunchWithoutDisplay(session, user);
        EXPECT_EQ(DescribeStatus(refused.status), DescribeStatus(1 << 8)) << refused.output.toStdString();
        EXPECT_TRUE(refused.output.startsWith(QStringLiteral("zorvik: "))) << refused.output.toStdString();
        EXPECT_TRUE(refused.output.contains(QString::fromUtf8(c.message).replace(u'~', user.home))) << refused.output.toStdString();
        EXPECT_FALSE(refused.clientStarted);
        c.expectKept(user);

        ASSERT_EQ(c.mend(user), QString());
        const Launch mended = LaunchWithoutDisplay(session, user);
        EXPECT_TRUE(mended.clientStarted) << mended.output.toStdString();
        ExpectCompleteCopy(user.home, Content(MachineSettings));
        if (c.realUser) {
            EXPECT_EQ(QFileInfo(CopyDir(user.home) + u'/' + product::kClientFile).owner(), user.name);
        }
        Tool(QStringLiteral("umount"), {QStringLiteral("-R"), user.home});  // what the case mounted there, if anything
        QDir(planted).removeRecursively();
    }
}

// A start that ended in the middle of a copy (killed, the machine switched off) left a copy in the
// making beside the program folder, or a program file in the making inside it: the next start
// makes the copy anew and starts only a complete one.
TEST_F(PackageTest, CopyInterruptedByAnEndedStartIsMadeAnew)
{
    ASSERT_EQ(Install(Built->current), QString());
    e2e::Installation user;
    ASSERT_EQ(user.Problem(), QString());
    const QString staging = user.Home() + QStringLiteral("/.local/lib/.zorvik.new");
    ASSERT_TRUE(QDir().mkpath(staging));
    WriteFile(staging + u'/' + product::kUpdaterFile, Content(PackageDir + u'/' + product::kUpdaterFile).left(4096), 0600);
    WriteFile(staging + QStringLiteral("/.Zorvik.exe.new"), "half", 0600);

    Launch launch = LaunchWithoutDisplay(user);
    EXPECT_TRUE(launch.clientStarted) << launch.output.toStdString();
    ExpectCompleteCopy(user.Home(), Content(MachineSettings));

    // A refresh that ended before the client was placed: the client's version still asks for it.
    const QString copy = CopyDir(user.Home());
    WriteFile(copy + QStringLiteral("/.Zorvikpatch.exe.new"), "half", 0600);
    ASSERT_TRUE(QFile::remove(copy + u'/' + product::kClientFile));
    launch = LaunchWithoutDisplay(user);
    EXPECT_TRUE(launch.clientStarted) << launch.output.toStdString();
    ExpectCompleteCopy(user.Home(), Content(MachineSettings));
    EXPECT_FALSE(QFileInfo::exists(copy + QStringLiteral("/.Zorvikpatch.exe.new")));
}

// A damaged package is found before anything is copied from it or started: the message names the
// file and says to install the package again, and no copy is made until it is. A current copy's
// missing or damaged file is brought back from the package at the next start, the user's settings
// kept.
TEST_F(PackageTest, DamagedPackageStartsNothingAndDamagedCopyIsRepaired)
{
    ASSERT_EQ(Install(Built->current), QString());
    const auto truncate = [](const QString& path) {
        QFile file(path);
        return file.resize(file.size() / 2) ? QString() : QStringLiteral("cannot truncate ") + path;
    };
    const auto remove = [](const QString& path) { return QFile::remove(path) ? QString() : QStringLiteral("cannot remove ") + path; };
    const QString page = QStringLiteral("connecting.html");
    struct Case {
        const char* name;
        bool inPackage;  // else in the user's copy
        QString file;
        std::function<QString(const QString& path)> damage;
    };
    const Case cases[] = {
        {"the package's client is truncated", true, product::kClientFile, truncate},
        {"the package's updater is missing", true, product::kUpdaterFile, remove},
        {"the package's offline page is missing", true, page, remove},
        {"the package's icon is missing", true, product::kIconFile, remove},
        {"the copy's updater is truncated", false, product::kUpdaterFile, truncate},
        {"the copy's offline page is missing", false, page, remove},
        {"the copy's offline page is truncated", false, page, truncate},
        {"the copy's icon is missing", false, product::kIconFile, remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Installation user;
        ASSERT_EQ(user.Problem(), QString());
        QByteArray settings = Content(MachineSettings);
        if (c.inPackage) {
            const QString damaged = PackageDir + u'/' + c.file;
            ASSERT_EQ(c.damage(damaged), QString());
            const Launch refused = LaunchWithoutDisplay(user);
            EXPECT_EQ(DescribeStatus(refused.status), DescribeStatus(1 << 8)) << refused.output.toStdString();
            EXPECT_TRUE(refused.output.startsWith(QStringLiteral("zorvik: ") + damaged + QStringLiteral(" is "))) << refused.output.toStdString();
            EXPECT_TRUE(refused.output.contains(QStringLiteral("install it again"))) << refused.output.toStdString();
            EXPECT_FALSE(refused.clientStarted);
            EXPECT_FALSE(QFileInfo::exists(CopyDir(user.Home())));
            ASSERT_EQ(Install(Built->current), QString());
        } else {
            const Launch first = LaunchWithoutDisplay(user);
            ASSERT_TRUE(first.clientStarted) << first.output.toStdString();
            ASSERT_EQ(Tool(Admin, {QStringLiteral("--db"), CopyDir(user.Home()) + QStringLiteral("/Setting.db"), QStringLiteral("set-server-url"),
                                  QStringLiteral("http://own.example")}),
                      QString());
            settings = Content(CopyDir(user.Home()) + QStringLiteral("/Setting.db"));
            ASSERT_EQ(c.damage(CopyDir(user.Home()) + u'/' + c.file), QString());
        }
        const Launch mended = LaunchWithoutDisplay(user);
        EXPECT_TRUE(mended.clientStarted) << mended.output.toStdString();
        ExpectCompleteCopy(user.Home(), settings);
    }
}

// Users of the machine made on the overlay, each starting the launcher as themselves: each copy is
// its owner's, and no other user can read its settings.
TEST_F(PackageTest, EachRealUserOwnsTheirCopy)
{
    ASSERT_EQ(Install(Built->current), QString());
    Account users[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(AddRealUser(QStringLiteral("zorvikuser%1").arg(i + 1), &users[i]), QString());
    // The user's own start, without a display: the client's start shows as Qt's complaint.
    const auto launchAs = [&](const Account& user, const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + user.name, QStringLiteral("--regid=") + user.name,
                                                             QStringLiteral("--init-groups"), QStringLiteral("env"), QStringLiteral("-i"),
                                                             QStringLiteral("HOME=") + user.home, QStringLiteral("QT_QPA_PLATFORM=") + ClientStartMark,
                                                             program} + arguments);
        process.waitForFinished(-1);
        return QString::fromLocal8Bit(process.readAll());
    };
    for (const Account& user : users) {
        const QString output = launchAs(user, Launcher, {});
        EXPECT_TRUE(output.contains(ClientStartMark)) << output.toStdString();
        ExpectCompleteCopy(user.home, Content(MachineSettings));
        const QFileInfo settings(CopyDir(user.home) + QStringLiteral("/Setting.db"));
        EXPECT_EQ(settings.owner(), user.name);
        EXPECT_EQ(QFileInfo(CopyDir(user.home) + u'/' + product::kClientFile).owner(), user.name);
        EXPECT_EQ(QFileInfo(CopyDir(user.home)).owner(), user.name);
    }
    // The other user is refused the settings file.
    const QString other = launchAs(users[1], QStringLiteral("cat"), {CopyDir(users[0].home) + QStringLiteral("/Setting.db")});
    EXPECT_TRUE(other.contains(QStringLiteral("Permission denied"))) << other.toStdString();
}

// Starts of one user at the same time wait for each other: each starts the client of one complete
// copy.
TEST_F(PackageTest, StartsAtTheSameTimeShareOneCompleteCopy)
{
    ASSERT_EQ(Install(Built->current), QString());
    e2e::Installation user;
    ASSERT_EQ(user.Problem(), QString());
    ChildProcess starts[3];
    for (ChildProcess& start : starts)
        ASSERT_TRUE(StartWithoutDisplay(user, {{}, user.Home()}, start));
    for (ChildProcess& start : starts)
        EXPECT_TRUE(start.WaitForEnd());
    EXPECT_EQ(user.ClientOutput().count(ClientStartMark), 3) << user.ClientOutput().toStdString();
    EXPECT_FALSE(user.ClientOutput().contains(QStringLiteral("zorvik: "))) << user.ClientOutput().toStdString();
    ExpectCompleteCopy(user.Home(), Content(MachineSettings));
}

// On a desktop the launcher's message is a message box as well; nothing starts once it is answered.
// The box comes once the launcher's lock is released, so that another start meanwhile is told at
// once instead of waiting for the answer.
TEST_F(PackageTest, ProblemIsShownInAMessageBoxOnTheDesktop)
{
    ASSERT_EQ(Install(Built->current), QString());
    e2e::Installation user;
    ASSERT_EQ(user.Problem(), QString());
    ASSERT_TRUE(QDir().mkpath(user.Home() + QStringLiteral("/.local/lib")));
    WriteFile(CopyDir(user.Home()), "the user's file");
    ChildProcess launcher;
    ASSERT_TRUE(user.StartClient(launcher, Launcher, user.Home()));
    const auto box = e2e::screen::WaitFor(e2e::screen::kErrorBox, launcher.Pid());
    ASSERT_TRUE(box) << user.ClientOutput().toStdString();
    // The lock is free while the box waits for its answer: another start is not kept waiting.
    const int lock = ::open(QFile::encodeName(user.Home() + QStringLiteral("/.local/lib/.zorvik.lock")).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ::close(lock);
    const Launch second = LaunchWithoutDisplay(user);
    EXPECT_EQ(DescribeStatus(second.status), DescribeStatus(1 << 8)) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains(QStringLiteral("is not a folder"))) << second.output.toStdString();
    ASSERT_TRUE(e2e::screen::Keys(*box, {QStringLiteral("Return")}));
    EXPECT_EQ(DescribeStatus(launcher.WaitForEnd()), DescribeStatus(1 << 8));
    EXPECT_TRUE(user.ClientOutput().contains(QStringLiteral("is not a folder"))) << user.ClientOutput().toStdString();
    EXPECT_EQ(Content(CopyDir(user.Home())), QByteArray("the user's file"));
}

// Without a runtime folder, the client's per-user lock is in /tmp/zorvik-<uid>. Another user who
// made that name first (a folder of their own, or a link to one) does not keep the client from
// starting: its lock is then in the user's cache folder, where a second start still finds it held.
TEST_F(PackageTest, ClientStartsWhenAnotherUserTookItsLockFolderInTmp)
{
    ASSERT_EQ(Install(Built->current), QString());
    Account other;
    ASSERT_EQ(AddRealUser(QStringLiteral("zorvikother"), &other), QString());
    const QString othersFolder = QStringLiteral("/tmp/zorvik-others");
    struct Case {
        const char* name;
        std::function<QString(const QString& name)> take;  // makes name as the other user would
    };
    const Case cases[] = {
        {"a folder of the other user's",
         [&](const QString& name) {
             return QDir().mkpath(name) && ::chmod(QFile::encodeName(name).constData(), 0700) == 0 ? Give(other.name, name) : QStringLiteral("no folder");
         }},
        {"a link to a folder of the other user's that anyone may write into",
         [&](const QString& name) {
             if (!QDir().mkpath(othersFolder) || ::chmod(QFile::encodeName(othersFolder).constData(), 0777) != 0 || !QFile::link(othersFolder, name))
                 return QStringLiteral("no link");
             return Give(other.name, othersFolder) + Give(other.name, name);
         }},
    };
    const QString alreadyRunning = u'^' + product::kInstanceTitle + u'$';
    e2e::ServiceHost host;  // the login window keeps its title with the welcome page
    ASSERT_EQ(host.Start(), QString());
    int users = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Installation session;
        ASSERT_EQ(session.Problem(), QString());
        Account user;
        ASSERT_EQ(AddRealUser(QStringLiteral("zorviklock%1").arg(++users), &user), QString());
        const QString taken = QStringLiteral("/tmp/zorvik-%1").arg(QFileInfo(user.home).ownerId());
        ASSERT_EQ(c.take(taken), QString());

        ChildProcess first;
        ASSERT_TRUE(StartLauncher(session, user, first));
        const auto window = e2e::screen::WaitFor(e2e::screen::kLoginWindow + u'|' + alreadyRunning, first.Pid());
        ASSERT_TRUE(window) << session.ClientOutput().toStdString();
        EXPECT_FALSE(e2e::screen::Find(alreadyRunning).contains(*window)) << session.ClientOutput().toStdString();

        ChildProcess second;
        ASSERT_TRUE(StartLauncher(session, user, second));
        const auto box = e2e::screen::WaitFor(alreadyRunning, second.Pid());
        ASSERT_TRUE(box) << session.ClientOutput().toStdString();
        ASSERT_TRUE(e2e::screen::Keys(*box, {QStringLiteral("Return")}));
        EXPECT_EQ(DescribeStatus(second.WaitForEnd()), DescribeStatus(0));
        EXPECT_TRUE(first.Running());
        // Nothing of the user's went to what the other user made.
        EXPECT_EQ(Entries(taken), QStringList());
        session.EndAllProcesses();
        QFile::remove(taken);
        QDir(taken).removeRecursively();
        QDir(othersFolder).removeRecursively();
    }
}

// Removing the package leaves the machine's settings and every user's copy; purging removes the
// machine's settings too.
TEST_F(PackageTest, RemovalLeavesUsersCopiesAndPurgeRemovesTheMachinesSettings)
{
    ASSERT_EQ(Install(Built->current), QString());
    e2e::Installation user;
    ASSERT_EQ(user.Problem(), QString());
    ASSERT_TRUE(LaunchWithoutDisplay(user).clientStarted);
    const QByteArray settings = Content(CopyDir(user.Home()) + QStringLiteral("/Setting.db"));

    ASSERT_EQ(Tool(QStringLiteral("dpkg"), {QStringLiteral("-r"), QStringLiteral("zorvik")}), QString());
    for (const QString& name : {Launcher, PackageDir, MenuEntry, ThemeIcon, QStringLiteral("/usr/share/zorvik")})
        EXPECT_FALSE(QFileInfo::exists(name)) << name.toStdString();
    EXPECT_EQ(Content(MachineSettings), settings);
    EXPECT_EQ(Content(CopyDir(user.Home()) + QStringLiteral("/Setting.db")), settings);
    EXPECT_TRUE(QFileInfo(CopyDir(user.Home()) + u'/' + product::kClientFile).isExecutable());

    ASSERT_EQ(Tool(QStringLiteral("dpkg"), {QStringLiteral("-P"), QStringLiteral("zorvik")}), QString());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/zorvik")));
    EXPECT_EQ(Content(CopyDir(user.Home()) + QStringLiteral("/Setting.db")), settings);
}

} // namespace
