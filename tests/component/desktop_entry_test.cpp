// The platform's desktop services on real folders: where the desktop is, writing entries,
// existence and deletion.

#include "desktop_test_support.h"
#include "os/desktop.h"
#include "product/product.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DesktopCase {
    const char* label;
    // The text may contain @ROOT@, which the test replaces with the scratch root before writing.
    QString userDirs;          // content of user-dirs.dirs; null: no such file
    bool customConfigHome;     // user-dirs.dirs lives under XDG_CONFIG_HOME elsewhere
    QStringList folders;       // folders made under the scratch root
    QString expected;          // desktop, relative to the scratch root; empty: none
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.label; }

// Runs on a scratch home so that the environment and user-dirs.dirs are the test's own.
class DesktopDirectoryTest : public ScratchHomeTest, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(DesktopDirectoryTest, FollowsTheUserDirectories)
{
    const DesktopCase& c = GetParam();
    for (const QString& folder : c.folders)
        MakeDir(folder);
    if (c.customConfigHome) {
        const QString config = MakeDir(QStringLiteral("config elsewhere"));
        // Points XDG_CONFIG_HOME at another folder, so user-dirs.dirs is found only if that
        // variable is honoured.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        WriteUserDirs(QString(c.userDirs).replace(QStringLiteral("@ROOT@"), Root()), config);
    } else if (!c.userDirs.isNull()) {
        WriteUserDirs(QString(c.userDirs).replace(QStringLiteral("@ROOT@"), Root()));
    }

    const QString desktop = os::DesktopDirectory();
    // Qt compares null and empty QStrings as equal, so an empty result also passes here.
    if (c.expected.isEmpty())
        EXPECT_EQ(desktop, QString());
    else
        EXPECT_EQ(desktop, Root() + u'/' + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopDirectoryTest,
    ::testing::Values(
        DesktopCase{"ConfiguredUnderHome", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"), false,
                    {QStringLiteral("home/Schreibtisch"), QStringLiteral("home/Desktop")},
                    QStringLiteral("home/Schreibtisch")},
        DesktopCase{"ConfiguredChineseName", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"), false,
                    {QStringLiteral("home/桌面")}, QStringLiteral("home/桌面")},
        DesktopCase{"ConfiguredAbsolute", QStringLiteral("XDG_DESKTOP_DIR=\"@ROOT@/shared desk\"\n"), false,
                    {QStringLiteral("shared desk")}, QStringLiteral("shared desk")},
        DesktopCase{"ConfigHomeElsewhere",
                    QStringLiteral("XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n"), true,
                    {QStringLiteral("home/Arbeitsfläche"), QStringLiteral("home/Desktop")},
                    QStringLiteral("home/Arbeitsfläche")},
        DesktopCase{"NotConfiguredDefaultExists", QString(), false, {QStringLiteral("home/Desktop")},
                    QStringLiteral("home/Desktop")},
        DesktopCase{"OtherKeysOnlyDefaultExists", QStringLiteral("XDG_MUSIC_DIR=\"$HOME/Music\"\n"), false,
                    {QStringLiteral("home/Desktop")}, QStringLiteral("home/Desktop")},
        DesktopCase{"NotConfiguredNoDefault", QString(), false, {}, QString()},
        DesktopCase{"ConfiguredFolderMissing", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/Gone\"\n"), false,
                    {QStringLiteral("home/Desktop")}, QString()},
        DesktopCase{"SwitchedOffAsHome", QStringLiteral("XDG_DESKTOP_DIR=\"$HOME/\"\n"), false,
                    {QStringLiteral("home/Desktop")}, QString()}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.label); });

class DesktopEntryFileTest : public ScratchHomeTest {};

TEST_F(DesktopEntryFileTest, EntryReadsBackWithAwkwardCharacters)
{
    const QString desk = MakeDir(QStringLiteral("desk"));
    os::DesktopEntry entry;
    entry.name = product::kApplicationTitle;
    // A newline, a backslash, a tab and blanks at both ends must all come back unchanged after the
    // escaping in the entry file.
    entry.comment = QStringLiteral(" two\nlines \\ and a tab\t");
    // Characters that are special to the shell and to the desktop Exec syntax, plus non-ASCII
    // text. ExecProgram must parse the same path back.
    entry.program = Root() + QStringLiteral("/odd dir $HOME `x` \"q\" 100% \\back/程序.exe");
    entry.workingDir = Root() + QStringLiteral("/odd dir $HOME `x` \"q\" 100% \\back/");
    entry.icon = Root() + QStringLiteral("/odd dir/icon.png");
    const QString fileName = os::DesktopEntryFileName(desk, product::kApplicationTitle);
    EXPECT_EQ(fileName, desk + u'/' + product::kApplicationTitle + QStringLiteral(".desktop"));

    ASSERT_TRUE(os::CreateDesktopEntry(fileName, entry));

    const auto values = ReadDesktopEntry(fileName);
    EXPECT_EQ(values.value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(values.value(QStringLiteral("Name")), entry.name);
    EXPECT_EQ(values.value(QStringLiteral("Comment")), entry.comment);
    EXPECT_EQ(ExecProgram(values.value(QStringLiteral("Exec"))), std::optional<QString>(entry.program));
    EXPECT_EQ(values.value(QStringLiteral("Path")), entry.workingDir);
    EXPECT_EQ(values.value(QStringLiteral("Icon")), entry.icon);
    EXPECT_EQ(values.value(QStringLiteral("Terminal")), QStringLiteral("false"));
    EXPECT_EQ(ValidationErrors(fileName), QString());

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fileName).constData(), &st), 0);
    // Mode 0755 exactly, so the desktop treats the entry as a launchable, trusted file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only the entry is in the folder, so no temporary file is left behind.
    EXPECT_EQ(QDir(desk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{product::kApplicationTitle + QStringLiteral(".desktop")});
}

TEST_F(DesktopEntryFileTest, ExistingFileIsNeverReplaced)
{
    const QString desk = MakeDir(QStringLiteral("desk"));
    const QString fileName = desk + QStringLiteral("/taken.desktop");
    WriteFile(fileName, "[Desktop Entry]\nName=mine\n");
    os::DesktopEntry entry;
    entry.name = QStringLiteral("new");
    entry.program = QStringLiteral("/bin/true");
    entry.workingDir = QStringLiteral("/");

    EXPECT_FALSE(os::CreateDesktopEntry(fileName, entry));

    const auto after = Snapshot();
    // The existing bytes stay as they were.
    EXPECT_EQ(after.value(fileName), QByteArray("[Desktop Entry]\nName=mine\n"));
    EXPECT_EQ(QDir(desk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("taken.desktop")});
}

TEST_F(DesktopEntryFileTest, MissingFolderFailsQuietly)
{
    os::DesktopEntry entry;
    entry.program = QStringLiteral("/bin/true");
    EXPECT_FALSE(os::CreateDesktopEntry(Root() + QStringLiteral("/no such/x.desktop"), entry));
}

TEST_F(DesktopEntryFileTest, ExistenceCountsFilesAndLinksButNotFolders)
{
    const QString desk = MakeDir(QStringLiteral("desk"));
    WriteFile(desk + QStringLiteral("/file.desktop"), "x");
    ASSERT_TRUE(QDir().mkdir(desk + QStringLiteral("/folder.desktop")));
    // A link whose target does not exist still counts as an existing shortcut.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(desk + QStringLiteral("/dangling.desktop")).constData()), 0);

    EXPECT_TRUE(os::ShortcutExists(desk + QStringLiteral("/file.desktop")));
    EXPECT_TRUE(os::ShortcutExists(desk + QStringLiteral("/dangling.desktop")));
    EXPECT_FALSE(os::ShortcutExists(desk + QStringLiteral("/folder.desktop")));
    EXPECT_FALSE(os::ShortcutExists(desk + QStringLiteral("/missing.desktop")));
}

TEST_F(DesktopEntryFileTest, DeletionReportsTheSystemText)
{
    const QString desk = MakeDir(QStringLiteral("desk"));
    WriteFile(desk + QStringLiteral("/old.desktop"), "x");
    QString error = QStringLiteral("untouched");

    EXPECT_TRUE(os::DeleteShortcut(desk + QStringLiteral("/old.desktop"), &error));
    EXPECT_FALSE(QFileInfo::exists(desk + QStringLiteral("/old.desktop")));
    // Success leaves the error text alone.
    EXPECT_EQ(error, QStringLiteral("untouched"));

    EXPECT_FALSE(os::DeleteShortcut(desk + QStringLiteral("/old.desktop"), &error));
    // The second deletion fails with the system's own text for a missing file.
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOENT)));
}

} // namespace
