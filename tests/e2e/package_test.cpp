// The Debian package as an administrator deploys it: built with cpack, installed with dpkg on a
// copy-on-write view of this machine (overlays over /usr, /etc and /var in a mount namespace of
// the test's own, so the machine itself never changes), and started by users through the launcher.
// Most users are homes of their own, started as root (the test's user); one test makes real users
// in the overlay's /etc and starts the launcher as each of them.

#include "desktop_entry_reader.h"
#include "zorvik_process.h"
#include "product/product.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sched.h>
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

// The package built once for all tests, and the same package one client version on.
struct Packages {
    QTemporaryDir dir;
    QString problem;
    QString current;
    QString newer;
};
Packages* Built = nullptr;

QString MakeNewerPackage(const QString& current, const QString& newer, const QString& work)
{
    const QString tree = work + QStringLiteral("/tree");
    if (QString p = Tool(QStringLiteral("dpkg-deb"), {QStringLiteral("-R"), current, tree}); !p.isEmpty())
        return p;
    const QString client = tree + PackageDir + u'/' + product::kClientFile;
    QFile::remove(client);
    if (!QFile::copy(e2e::NextProgramDir() + u'/' + product::kClientFile, client))
        return QStringLiteral("the next client cannot be copied");
    QByteArray control = Content(tree + QStringLiteral("/DEBIAN/control"));
    control.replace("Version: " + e2e::FileVersion().toUtf8() + '\n', "Version: " + e2e::NextFileVersion().toUtf8() + '\n');
    WriteFile(tree + QStringLiteral("/DEBIAN/control"), control);
    // dpkg keeps the files' checksums from the package: the client's must be its own.
    QByteArray sums;
    for (const QByteArray& line : Content(tree + QStringLiteral("/DEBIAN/md5sums")).split('\n')) {
        if (line.endsWith(QFile::encodeName(product::kClientFile)))
            sums += QCryptographicHash::hash(Content(client), QCryptographicHash::Md5).toHex() + "  " + line.mid(34) + '\n';
        else if (!line.isEmpty())
            sums += line + '\n';
    }
    WriteFile(tree + QStringLiteral("/DEBIAN/md5sums"), sums);
    return Tool(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-b"), tree, newer});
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
        Built = new Packages;
        Built->problem = Tool(QStringLiteral("mount"), {QStringLiteral("--make-rprivate"), QStringLiteral("/")});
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
            Built->problem = MakeNewerPackage(Built->current, Built->newer, Built->dir.path());
    }
    static void TearDownTestSuite()
    {
        delete Built;
        Built = nullptr;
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

    // The launcher started from a user's session without a display: it ends with its message, or
    // becomes the client, which ends at once for want of the display.
    static bool StartWithoutDisplay(e2e::Installation& user, ChildProcess& process)
    {
        return user.StartClient(process, Launcher, user.Home(), {},
                                {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM=") + ClientStartMark});
    }
    static Launch LaunchWithoutDisplay(e2e::Installation& user)
    {
        const qsizetype before = user.ClientOutput().size();
        ChildProcess process;
        Launch result;
        if (!StartWithoutDisplay(user, process))
            return result;
        result.status = process.WaitForEnd();
        result.output = user.ClientOutput().mid(before).section(u'\n', 1);  // after the start's heading
        result.clientStarted = result.output.contains(ClientStartMark);
        return result;
    }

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
    ASSERT_EQ(Tool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("dpkg-deb -f \"$0\" Package Version Architecture Depends > \"$1\""),
                                         Built->current, fields}),
              QString());
    const QString control = QString::fromUtf8(Content(fields));
    EXPECT_TRUE(control.contains(QStringLiteral("Package: zorvik\n"))) << control.toStdString();
    EXPECT_TRUE(control.contains(QStringLiteral("Version: %1\n").arg(e2e::FileVersion()))) << control.toStdString();
    EXPECT_TRUE(control.contains(QStringLiteral("Architecture: amd64\n"))) << control.toStdString();
    // Found from the binaries, besides what is only loaded at run time.
    for (const QString& runtime : {QStringLiteral("libqt6webenginecore6 "), QStringLiteral("libqt6widgets6 "), QStringLiteral("libsqlcipher"),
                                   QStringLiteral("libsodium"), QStringLiteral("libqt6webenginecore6-bin"), QStringLiteral("libcurl4")})
        EXPECT_TRUE(control.contains(runtime)) << runtime.toStdString() << " in " << control.toStdString();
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
    ASSERT_EQ(Mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=%1").arg(packageSize + (512 << 10)),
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

// Homes the launcher cannot use: it says what is wrong, starts nothing and loses nothing; once the
// cause is gone, the next start makes a complete copy.
TEST_F(PackageTest, HomesThatCannotHoldACopyAreToldAndLoseNothing)
{
    ASSERT_EQ(Install(Built->current), QString());
    qint64 packageSize = 0;
    for (const QFileInfo& file : QDir(PackageDir).entryInfoList(QDir::Files))
        packageSize += file.size();

    struct Case {
        const char* name;
        std::function<QString(const QString& home)> spoil;   // empty on success, else why not
        const char* message;                                 // part of what the launcher says
        std::function<void(const QString& home)> expectKept; // what must still be there
        std::function<QString(const QString& home)> mend;    // undoes the cause
    };
    const auto write = [](const QString& name, const QByteArray& content) {
        return QDir().mkpath(QFileInfo(name).path()) && (WriteFile(name, content), true) ? QString() : QStringLiteral("cannot write ") + name;
    };
    const QString mine = QStringLiteral("/elsewhere");
    const Case cases[] = {
        {"read-only home",
         [&](const QString& home) {
             if (QString p = Mount({QStringLiteral("--bind"), home, home}); !p.isEmpty())
                 return p;
             return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), home});
         },
         "Read-only file system", [](const QString&) {},
         [&](const QString& home) { return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,rw"), home}); }},
        {"program folder is a symbolic link",
         [&](const QString& home) {
             if (QString p = write(home + mine + QStringLiteral("/Setting.db"), "the user's settings"); !p.isEmpty())
                 return p;
             return QDir().mkpath(home + QStringLiteral("/.local/lib")) && QFile::link(home + mine, CopyDir(home)) ? QString() : QStringLiteral("no link");
         },
         "is a symbolic link",
         [&](const QString& home) {
             EXPECT_EQ(QFileInfo(CopyDir(home)).symLinkTarget(), home + mine);
             EXPECT_EQ(Content(home + mine + QStringLiteral("/Setting.db")), QByteArray("the user's settings"));
             EXPECT_EQ(QDir(home + mine).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{QStringLiteral("Setting.db")});
         },
         [](const QString& home) { return QFile::remove(CopyDir(home)) ? QString() : QStringLiteral("link stays"); }},
        {"program folder is a file",
         [&](const QString& home) { return write(CopyDir(home), "the user's file"); },
         "is not a folder",
         [](const QString& home) { EXPECT_EQ(Content(CopyDir(home)), QByteArray("the user's file")); },
         [](const QString& home) { return QFile::remove(CopyDir(home)) ? QString() : QStringLiteral("file stays"); }},
        {"disk full during the copy",
         [&](const QString& home) {
             return Mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=%1").arg(packageSize / 2), QStringLiteral("tmpfs"), home});
         },
         "No space left on device",
         [](const QString& home) {
             EXPECT_FALSE(QFileInfo::exists(CopyDir(home)));
             EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.local/lib/.zorvik.new")));
         },
         [&](const QString& home) {
             return Tool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=%1").arg(packageSize * 3), home});
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Installation user;
        ASSERT_EQ(user.Problem(), QString());
        ASSERT_EQ(c.spoil(user.Home()), QString());
        const Launch refused = LaunchWithoutDisplay(user);
        EXPECT_EQ(DescribeStatus(refused.status), DescribeStatus(1 << 8)) << refused.output.toStdString();
        EXPECT_TRUE(refused.output.startsWith(QStringLiteral("zorvik: "))) << refused.output.toStdString();
        EXPECT_TRUE(refused.output.contains(QLatin1String(c.message))) << refused.output.toStdString();
        EXPECT_FALSE(refused.clientStarted);
        c.expectKept(user.Home());

        ASSERT_EQ(c.mend(user.Home()), QString());
        const Launch mended = LaunchWithoutDisplay(user);
        EXPECT_TRUE(mended.clientStarted) << mended.output.toStdString();
        ExpectCompleteCopy(user.Home(), Content(MachineSettings));
        Tool(QStringLiteral("umount"), {QStringLiteral("-R"), user.Home()});  // what the case mounted there, if anything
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

// Users of the machine made on the overlay, each starting the launcher as themselves: each copy is
// its owner's, and no other user can read its settings.
TEST_F(PackageTest, EachRealUserOwnsTheirCopy)
{
    ASSERT_EQ(Install(Built->current), QString());
    const QString homes = FLayers.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(homes));
    ASSERT_EQ(::chmod(QFile::encodeName(FLayers.path()).constData(), 0755), 0);
    const QStringList names = {QStringLiteral("zorvikuser1"), QStringLiteral("zorvikuser2")};
    for (const QString& name : names)
        ASSERT_EQ(Tool(QStringLiteral("useradd"), {QStringLiteral("--create-home"), QStringLiteral("--home-dir"), homes + u'/' + name, name}), QString());
    // The user's own start, without a display: the client's start shows as Qt's complaint.
    const auto launchAs = [&](const QString& name, const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + name, QStringLiteral("--regid=") + name,
                                                             QStringLiteral("--init-groups"), QStringLiteral("env"), QStringLiteral("-i"),
                                                             QStringLiteral("HOME=") + homes + u'/' + name, QStringLiteral("QT_QPA_PLATFORM=") + ClientStartMark,
                                                             program} + arguments);
        process.waitForFinished(-1);
        return QString::fromLocal8Bit(process.readAll());
    };
    for (const QString& name : names) {
        const QString home = homes + u'/' + name;
        const QString output = launchAs(name, Launcher, {});
        EXPECT_TRUE(output.contains(ClientStartMark)) << output.toStdString();
        ExpectCompleteCopy(home, Content(MachineSettings));
        const QFileInfo settings(CopyDir(home) + QStringLiteral("/Setting.db"));
        EXPECT_EQ(settings.owner(), name);
        EXPECT_EQ(QFileInfo(CopyDir(home) + u'/' + product::kClientFile).owner(), name);
        EXPECT_EQ(QFileInfo(CopyDir(home)).owner(), name);
    }
    // The other user is refused the settings file.
    const QString other = launchAs(names[1], QStringLiteral("cat"), {CopyDir(homes + u'/' + names[0]) + QStringLiteral("/Setting.db")});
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
        ASSERT_TRUE(StartWithoutDisplay(user, start));
    for (ChildProcess& start : starts)
        EXPECT_TRUE(start.WaitForEnd());
    EXPECT_EQ(user.ClientOutput().count(ClientStartMark), 3) << user.ClientOutput().toStdString();
    EXPECT_FALSE(user.ClientOutput().contains(QStringLiteral("zorvik: "))) << user.ClientOutput().toStdString();
    ExpectCompleteCopy(user.Home(), Content(MachineSettings));
}

// On a desktop the launcher's message is a message box as well; nothing starts once it is answered.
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
    ASSERT_TRUE(e2e::screen::Keys(*box, {QStringLiteral("Return")}));
    EXPECT_EQ(DescribeStatus(launcher.WaitForEnd()), DescribeStatus(1 << 8));
    EXPECT_TRUE(user.ClientOutput().contains(QStringLiteral("is not a folder"))) << user.ClientOutput().toStdString();
    EXPECT_EQ(Content(CopyDir(user.Home())), QByteArray("the user's file"));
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
