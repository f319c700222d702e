// The login window's shortcut routine on a scratch home with its own desktop folder.

#include "desktop_shortcut.h"
#include "application_object.h"
#include "desktop_test_support.h"
#include "product/product.h"
#include "vcl/application.h"

#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include "immutable_file.h"
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The code under test shows its messages through the application object.
[[maybe_unused]] const ::testing::Environment* const kApplication = ::testing::AddGlobalTestEnvironment(new ApplicationObject());


// The file names that the routine makes or removes. Unrelated must always be left alone.
const QString Current = product::kApplicationTitle + QStringLiteral(".desktop");
const QString LegacyTarsel = QStringLiteral("TarselVIP服务系统.desktop");
const QString LegacyQelvo = QStringLiteral("QelvoVIP服务系统.desktop");
const QString Unrelated = QStringLiteral("其他程序.desktop");

mode_t ModeOf(const QString& fileName)
{
    struct stat st {};
    // 0 when the file cannot be stat'ed. The type bits are masked off.
    return ::stat(QFile::encodeName(fileName).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QStringList Listing(const QString& dir)
{
    // Hidden and system entries are included, so leftover temporary files also show up.
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList Sorted(QStringList names)
{
    names.sort();
    return names;
}

class ShortcutTest : public ScratchHomeTest {
protected:
    // The base SetUp makes the scratch home first. The title is then set because it captions the
    // routine's messages.
    void SetUp() override
    {
        ScratchHomeTest::SetUp();
        Application->Title = product::kApplicationTitle;
        // Records every message box and answers OK, so no dialog is shown.
        TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
            FMessages.append(request);
            return IDOK;
        });
    }
    void TearDown() override
    {
        // Removes the hook before the base teardown, so no later code appends to a fixture that is
        // gone.
        TApplication::SetMessageBoxHook({});
        ScratchHomeTest::TearDown();
    }

    // A desktop folder named in user-dirs.dirs, as the desktops' login scripts write it.
    QString MakeDesktop()
    {
        // The desktop is named in user-dirs.dirs and is not the default Desktop folder, so the
        // routine has to read that file.
        const QString desk = MakeDir(QStringLiteral("home/桌面"));
        WriteUserDirs(QStringLiteral("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"));
        return desk;
    }

    static QByteArray LegacyEntry(const char* name)
    {
        return QByteArray("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=/old/Zorvik.exe\n";
    }

    void ExpectCurrentEntry(const QString& desk)
    {
        const QString fileName = desk + u'/' + Current;
        const auto values = ReadDesktopEntry(fileName);
        EXPECT_EQ(values.value(QStringLiteral("Type")), QStringLiteral("Application"));
        EXPECT_EQ(values.value(QStringLiteral("Name")), product::kApplicationTitle);
        // The comment is the application title followed by " V1.0".
        EXPECT_EQ(values.value(QStringLiteral("Comment")), product::kApplicationTitle + QStringLiteral(" V1.0"));
        EXPECT_EQ(ExecProgram(values.value(QStringLiteral("Exec"))), std::optional<QString>(ExeName()));
        EXPECT_EQ(values.value(QStringLiteral("Path")), ExeDir());
        // Path keeps its trailing slash. The icon path below is ExeDir() with the file name
        // appended directly.
        EXPECT_TRUE(values.value(QStringLiteral("Path")).endsWith(u'/'));
        EXPECT_EQ(values.value(QStringLiteral("Icon")), ExeDir() + QStringLiteral("zorvik.png"));
        EXPECT_EQ(values.value(QStringLiteral("Terminal")), QStringLiteral("false"));
        EXPECT_EQ(values.value(QStringLiteral("StartupWMClass")), product::kWindowClass);
        EXPECT_EQ(ModeOf(fileName), 0755u);
        EXPECT_EQ(ValidationErrors(fileName), QString());
    }

    QList<MessageBoxRequest> FMessages;
};

struct LegacyCase {
    const char* label;
    bool tarsel;
    bool qelvo;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.label; }

class ShortcutLegacyTest : public ShortcutTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(ShortcutLegacyTest, LegacyEntriesGoAndTheCurrentOneIsMade)
{
    const QString desk = MakeDesktop();
    if (GetParam().tarsel)
        WriteFile(desk + u'/' + LegacyTarsel, LegacyEntry("TarselVIP服务系统"));
    if (GetParam().qelvo)
        WriteFile(desk + u'/' + LegacyQelvo, LegacyEntry("QelvoVIP服务系统"));
    WriteFile(desk + u'/' + Unrelated, "[Desktop Entry]\nName=other\n");

    RefreshDesktopShortcut();

    // Both legacy entries are removed, the unrelated one stays, and the current entry is added.
    EXPECT_EQ(Listing(desk), Sorted({Current, Unrelated}));
    ExpectCurrentEntry(desk);
    EXPECT_TRUE(FMessages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortcutLegacyTest,
                         ::testing::Values(LegacyCase{"Both", true, true}, LegacyCase{"TarselOnly", true, false},
                                           LegacyCase{"QelvoOnly", false, true}, LegacyCase{"None", false, false}),
                         [](const ::testing::TestParamInfo<LegacyCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(ShortcutTest, ExistingCurrentEntryIsKeptEvenWhenItPointsElsewhere)
{
    const QString desk = MakeDesktop();
    const QByteArray mine = "[Desktop Entry]\nType=Application\nName=QelvoVIP客户服务系统\n"
                            "Exec=/somewhere/else/Zorvik.exe\nPath=/somewhere/else/\n";
    WriteFile(desk + u'/' + Current, mine);
    // A mode other than 0755, to show the routine does not touch an existing current entry.
    ASSERT_EQ(::chmod(QFile::encodeName(desk + u'/' + Current).constData(), 0644), 0);
    WriteFile(desk + u'/' + LegacyTarsel, LegacyEntry("TarselVIP服务系统"));
    WriteFile(desk + u'/' + LegacyQelvo, LegacyEntry("QelvoVIP服务系统"));

    RefreshDesktopShortcut();

    // Legacy entries are still removed when the current entry already exists.
    EXPECT_EQ(Listing(desk), QStringList{Current});
    EXPECT_EQ(Snapshot().value(desk + u'/' + Current), mine);
    EXPECT_EQ(ModeOf(desk + u'/' + Current), 0644u);
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(ShortcutTest, UndeletableLegacyEntryIsReportedEachTimeAndTheRoutineGoesOn)
{
    const QString desk = MakeDesktop();
    const QString stuck = desk + u'/' + LegacyTarsel;
    WriteFile(stuck, LegacyEntry("TarselVIP服务系统"));
    WriteFile(desk + u'/' + LegacyQelvo, LegacyEntry("QelvoVIP服务系统"));
    // The immutable attribute makes unlink fail with EPERM even for the owner. Setting it needs
    // root on a file system that supports it.
    if (!SetImmutable(stuck, true))
        GTEST_SKIP() << "the immutable attribute needs root on a file system that has it: "
                     << std::strerror(errno);
    // Clears the attribute when the test leaves, even after a failed assertion, so the scratch
    // folder can be removed.
    struct Unlock {
        QString fileName;
        ~Unlock() { SetImmutable(fileName, false); }
    } unlock{stuck};

    RefreshDesktopShortcut();

    ASSERT_EQ(FMessages.size(), 1);
    EXPECT_EQ(FMessages[0].text, QString::fromLocal8Bit(std::strerror(EPERM)));
    EXPECT_EQ(FMessages[0].caption, product::kApplicationTitle);
    EXPECT_EQ(FMessages[0].flags, unsigned(MB_OK));
    // The stuck entry stays. The other legacy entry is still removed and the current entry is
    // still made.
    EXPECT_EQ(Listing(desk), Sorted({Current, LegacyTarsel}));
    ExpectCurrentEntry(desk);
    const QByteArray made = Snapshot().value(desk + u'/' + Current);

    RefreshDesktopShortcut();

    // The second run reports the stuck entry again. The current entry, which now exists, is left
    // byte for byte as it was.
    EXPECT_EQ(FMessages.size(), 2);
    EXPECT_EQ(Snapshot().value(desk + u'/' + Current), made);
}

struct NoDesktopCase {
    const char* label;
    QString userDirs;     // null: no user-dirs.dirs
    // Relative to Home(). An empty text puts the entries in the home folder itself.
    QString entriesIn;    // folder under home that holds shortcuts but is not the desktop
};

void PrintTo(const NoDesktopCase& c, std::ostream* os) { *os << c.label; }

class ShortcutNoDesktopTest : public ShortcutTest, public ::testing::WithParamInterface<NoDesktopCase> {};

TEST_P(ShortcutNoDesktopTest, NothingHappens)
{
    const NoDesktopCase& c = GetParam();
    if (!c.userDirs.isNull())
        WriteUserDirs(c.userDirs);
    if (!c.entriesIn.isNull()) {
        const QString folder = Home() + c.entriesIn;
        ASSERT_TRUE(QDir().mkpath(folder));
        WriteFile(folder + u'/' + LegacyTarsel, LegacyEntry("TarselVIP服务系统"));
        WriteFile(folder + u'/' + LegacyQelvo, LegacyEntry("QelvoVIP服务系统"));
    }
    const auto before = Snapshot();

    RefreshDesktopShortcut();

    // Nothing in the scratch home changes, not even legacy entries in a folder that is not the
    // desktop.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(FMessages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutNoDesktopTest,
    ::testing::Values(NoDesktopCase{"NoUserDirsNoDefaultFolder", QString(), QString()},
                      NoDesktopCase{"ConfiguredFolderMissing", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/Gone\"\n"),
                                    QStringLiteral("/Desktop")},
                      NoDesktopCase{"DesktopSwitchedOff", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/\"\n"),
                                    QStringLiteral("")}),
    [](const ::testing::TestParamInfo<NoDesktopCase>& info) { return std::string(info.param.label); });

} // namespace
