/*
 * Gives each test a private home folder inside a temporary directory. SetUp saves HOME and
 * XDG_CONFIG_HOME, creates home/.config, points HOME at the scratch home and unsets
 * XDG_CONFIG_HOME. TearDown then puts both variables back as they were, including being unset. The
 * helpers write files and folders under the scratch root, and Snapshot reads the whole tree back
 * so a test can compare it before and after.
 */
#include "desktop_test_support.h"

#include <QDirIterator>

namespace {
// Keeps a variable that is set but empty apart from one that is unset, so Restore can bring back
// exactly one of the two.
std::optional<QByteArray> Saved(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

void Restore(const char* name, const std::optional<QByteArray>& value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}
} // namespace

void ScratchHomeTest::SetUp()
{
    ASSERT_TRUE(FRoot.isValid());
    // Both values are saved before anything is changed, because TearDown restores from them.
    FSavedHome = Saved("HOME");
    FSavedConfigHome = Saved("XDG_CONFIG_HOME");
    ASSERT_TRUE(QDir().mkpath(Home() + QStringLiteral("/.config")));
    qputenv("HOME", QFile::encodeName(Home()));
    // With it unset, the XDG rule falls back to HOME/.config, which is the folder made just above.
    qunsetenv("XDG_CONFIG_HOME");
}

void ScratchHomeTest::TearDown()
{
    Restore("HOME", FSavedHome);
    Restore("XDG_CONFIG_HOME", FSavedConfigHome);
}

void ScratchHomeTest::WriteUserDirs(const QString& lines, const QString& configDir)
{
    // An empty configDir means the default .config folder under the scratch home.
    const QString dir = configDir.isEmpty() ? Home() + QStringLiteral("/.config") : configDir;
    ASSERT_TRUE(QDir().mkpath(dir));
    WriteFile(dir + QStringLiteral("/user-dirs.dirs"), lines.toUtf8());
}

QString ScratchHomeTest::MakeDir(const QString& relative)
{
    // relative is joined as given and mkpath makes every level, so a name like "a/b" creates both
    // folders.
    const QString path = Root() + u'/' + relative;
    EXPECT_TRUE(QDir().mkpath(path)) << path.toStdString();
    return path;
}

void ScratchHomeTest::WriteFile(const QString& fileName, const QByteArray& content)
{
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << fileName.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

QMap<QString, QByteArray> ScratchHomeTest::Snapshot() const
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(Root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // Folders, and files that cannot be opened, are stored with the marker "<dir>" in place of
        // content. Keys are full paths, so snapshots only compare within one scratch root.
        entries.insert(path, it.fileInfo().isFile() && file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                                     : QByteArray("<dir>"));
    }
    return entries;
}
