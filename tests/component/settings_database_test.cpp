// The data module against real encrypted Setting.db files made here.

#include "accedb.h"
#include "application_object.h"
#include "test_settings_db.h"
#include "f_commfun.h"
#include "settings.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/database.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include "immutable_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace {

// Threads of this process: a background open runs on one of its own, made as it starts.
int ThreadCount()
{
    // Each thread of this process has one directory under /proc/self/task. The background-open
    // test compares this count before and after to learn when the open's own thread has ended.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}
// The code under test shows its messages through the application object.
[[maybe_unused]] const ::testing::Environment* const kApplication = ::testing::AddGlobalTestEnvironment(new ApplicationObject(product::kApplicationTitle));

// The key the unit under test opens Setting.db with, so every file made with it should open.
// TearDown checks that neither this key nor kOtherKey ever shows up in a dialog or in the log.
const QByteArray kKey = QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD);
// A second key the unit does not use, so a file encrypted with it must fail to open and be
// reported as "file is encrypted or is not a database".
const QByteArray kOtherKey = QByteArrayLiteral("not-the-shipped-key-7731");
// Appended to every error dialog text; ExpectReported compares the whole dialog with the reported
// text plus this suffix.
const QString kRemind = QStringLiteral("\n\n( Remind system manager the information )");

// The first row is told apart from the second by its port-81 URL and 'pw-first', so a test can
// show that a query landed on the first row.
const QStringList kTwoRows = {
    QStringLiteral("CREATE TABLE BMConfig (ServerUrl VARCHAR(80) NULL, CPass VARCHAR(255) NULL)"),
    QStringLiteral("INSERT INTO BMConfig VALUES ('http://first.example:81', 'pw-first')"),
    QStringLiteral("INSERT INTO BMConfig VALUES ('http://second.example', 'pw-second')"),
};
// A table lacking ServerUrl, used where a test adds the column itself or expects adding it to be
// refused.
const QStringList kWithoutServerUrl = {
    QStringLiteral("CREATE TABLE BMConfig (CPass VARCHAR(255) NULL)"),
    QStringLiteral("INSERT INTO BMConfig VALUES ('pw')"),
};

// Databases are made and read with SQLCipher directly, so that a fault the unit shares with
// itself in the key or cipher settings cannot pass.
void MakeDatabase(const QString& path, const QByteArray& key, const QStringList& statements)
{
    // A failure to make the file is recorded but does not stop the test, so the checks that follow
    // fail with their own messages as well.
    QString error;
    if (!TestSettingsDb::Create(path, key, statements, &error))
        ADD_FAILURE() << "cannot make " << path.toStdString() << ": " << error.toStdString();
}

// Reads the value straight from the file with the shipped key, not through the unit, so a change
// counts only once it has reached the disk.
QString StoredServerUrl(const QString& path)
{
    return TestSettingsDb::Value(path, kKey, QStringLiteral("select ServerUrl from BMConfig limit 1"));
}

// An unreadable or missing file gives empty bytes, so it compares equal to an empty file.
QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test runs with a fresh temporary directory made current, holding a log subdirectory, with
// every message box captured instead of shown. The unit under test is made lazily by Db(), so a
// test can first prepare the file or install its own unit in FDb.
class SettingsDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // The log directory is made inside the temporary directory, and LogBytes reads the unit's
        // log back from there.
        ASSERT_TRUE(QDir(FDir.path()).mkdir(QStringLiteral("log")));
        FOldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FDir.path()));
        // Each request is recorded and answered with IDOK, so no dialog blocks the run and tests
        // can count and inspect what would have been shown.
        TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
            FBoxes.push_back(request);
            return IDOK;
        });
    }

    void TearDown() override
    {
        // Whatever a test did, neither key may reach the user or the log.
        for (const MessageBoxRequest& box : FBoxes) {
            EXPECT_FALSE(box.text.toUtf8().contains(kKey)) << box.text.toStdString();
            EXPECT_FALSE(box.text.toUtf8().contains(kOtherKey)) << box.text.toStdString();
        }
        const QByteArray log = LogBytes();
        EXPECT_FALSE(log.contains(kKey));
        EXPECT_FALSE(log.contains(kOtherKey));
        // The unit is destroyed while the hook and the temporary working directory are still in
        // place, before either is undone.
        FDb.reset();
        TApplication::SetMessageBoxHook(nullptr);
        QDir::setCurrent(FOldCwd);
    }

    QString DbPath() const { return FDir.filePath(QStringLiteral("Setting.db")); }

    // Made on first use with no owner and this test's path. After a test resets FDb, the next call
    // makes a fresh unit.
    TDB& Db()
    {
        if (!FDb)
            FDb = std::make_unique<TDB>(nullptr, DbPath());
        return *FDb;
    }

    // All files in the log directory are joined, so the checks hold whatever file name the log is
    // written under.
    QByteArray LogBytes() const
    {
        QByteArray all;
        const QDir logDir(FDir.filePath(QStringLiteral("log")));
        for (const QString& name : logDir.entryList(QDir::Files))
            all += FileBytes(logDir.filePath(name));
        return all;
    }

    // Reads from the current row of the unit's sql dataset; a result without that column throws
    // Exception, which several tests rely on.
    QString ServerUrl() { return Db().sql->FieldByName(QStringLiteral("ServerUrl")).AsString(); }

    // The one error dialog a failure shows must carry exactly this text, and the log its record.
    void ExpectReported(const QString& text)
    {
        ASSERT_EQ(FBoxes.size(), 1u);
        EXPECT_EQ(FBoxes[0].text, text + kRemind);
        EXPECT_EQ(FBoxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
        // The log is expected to hold ": " and the text with each line feed written as CR LF. For
        // example "System Errorno such table: X\n" must appear as ": System Errorno such table:
        // X\r\n".
        QString record = QStringLiteral(": ") + text + QLatin1Char('\n');
        record.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        EXPECT_TRUE(LogBytes().contains(record.toUtf8())) << LogBytes().toStdString();
    }

    // The error dialog shown for the failure: "System Error" + provider message + line feed.
    void ExpectReportedContaining(const QString& message)
    {
        ASSERT_EQ(FBoxes.size(), 1u);
        const QString& text = FBoxes[0].text;
        EXPECT_TRUE(text.startsWith(QStringLiteral("System Error"))) << text.toStdString();
        EXPECT_TRUE(text.contains(message)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(QLatin1Char('\n') + kRemind)) << text.toStdString();
        EXPECT_TRUE(LogBytes().contains(message.toUtf8())) << LogBytes().toStdString();
    }

    QTemporaryDir FDir;
    QString FOldCwd;
    std::vector<MessageBoxRequest> FBoxes;
    std::unique_ptr<TDB> FDb;
};

TEST_F(SettingsDatabaseTest, MakingTheUnitOpensNothing)
{
    // Only constructing the unit must neither connect nor create Setting.db.
    EXPECT_FALSE(Db().ADO->Connected());
    EXPECT_FALSE(QFile::exists(DbPath()));
    EXPECT_TRUE(FBoxes.empty());
}

TEST_F(SettingsDatabaseTest, OpenDatabaseOnAnOpenConnectionReturnsTrueAndTouchesNothing)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().OpenDatabase());
    // Were the file opened again it would now be missing.
    ASSERT_TRUE(QFile::rename(DbPath(), FDir.filePath(QStringLiteral("moved.db"))));
    EXPECT_TRUE(Db().OpenDatabase());
    EXPECT_TRUE(Db().ADO->Connected());
    EXPECT_TRUE(FBoxes.empty());
}

// name is printed by PrintTo and also becomes the test name through the INSTANTIATE lambda, so it
// must be a valid test name.
struct QueryCase {
    const char* name;
    QString statement;
};

// Google Test prints a failing parameter through this overload, showing the case name instead of
// raw bytes.
void PrintTo(const QueryCase& c, std::ostream* out)
{
    *out << c.name;
}

class SettingsQueryTest : public SettingsDatabaseTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(SettingsQueryTest, OpensTheFirstRowIntoSql)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(GetParam().statement));
    EXPECT_TRUE(Db().sql->Active());
    // sql keeps the statement with its surrounding blanks and line breaks trimmed. ADOCMD staying
    // empty shows it took the query path, not the command path.
    EXPECT_EQ(Db().sql->SQL(), Trim(GetParam().statement));
    EXPECT_EQ(Db().sql->RecordCount(), 1);
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("cpass")).AsString(), QStringLiteral("pw-first"));
    EXPECT_TRUE(Db().ADOCMD->CommandText().isEmpty());
    EXPECT_TRUE(FBoxes.empty());
}

// The cases vary leading blanks, line breaks and the case of the first word; each must still be
// taken as a query.
INSTANTIATE_TEST_SUITE_P(
    Statements, SettingsQueryTest,
    ::testing::Values(QueryCase{"plain", "select top 1 * from BMConfig"},
                      QueryCase{"leading_blanks", "    select top 1 * from BMConfig"},
                      QueryCase{"line_breaks", "\r\n\tselect top 1 * from BMConfig\r\n "},
                      QueryCase{"upper_case", "SELECT TOP 1 * FROM BMConfig"},
                      QueryCase{"capitalised", "Select top 1 * from BMConfig"}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsDatabaseTest, SeveralRowsGiveTheFirstRowOfAPlainSelect)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select * from BMConfig")));
    // Without "top 1", both rows are in the result and the current row is the first.
    EXPECT_EQ(Db().sql->RecordCount(), 2);
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));
}

TEST_F(SettingsDatabaseTest, CommandsRunThroughAdocmdAndLeaveSqlWithTheLastQuery)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    const QString update = QStringLiteral("UPDATE BMConfig SET ServerUrl='http://changed.example:8080'");
    // The command goes through ADOCMD with its text trimmed, while sql keeps its earlier result.
    // ServerUrl therefore still reads the old value until the query runs again.
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("  ") + update + QStringLiteral("\n")));
    EXPECT_EQ(Db().ADOCMD->CommandText(), update);
    EXPECT_TRUE(Db().sql->Active());
    EXPECT_EQ(Db().sql->SQL(), QStringLiteral("select top 1 * from BMConfig"));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));

    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://changed.example:8080"));
    // The new value is confirmed in the file itself, not only in the unit's dataset.
    EXPECT_EQ(StoredServerUrl(DbPath()), QStringLiteral("http://changed.example:8080"));
    EXPECT_TRUE(FBoxes.empty());
}

TEST_F(SettingsDatabaseTest, MissingServerUrlColumnIsAddedOnceAndFilled)
{
    MakeDatabase(DbPath(), kKey, kWithoutServerUrl);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    try {
        (void)ServerUrl();
        FAIL() << "a missing column must raise the field-not-found error";
    } catch (const Exception& e) {
        // The exception message names the dataset and the missing field.
        EXPECT_EQ(e.Message(), QStringLiteral("sql: Field 'ServerUrl' not found"));
    }
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL ")));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("UPDATE BMConfig SET ServerUrl='http://127.0.0.1:8765'")));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://127.0.0.1:8765"));
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("CPass")).AsString(), QStringLiteral("pw"));
    EXPECT_EQ(StoredServerUrl(DbPath()), QStringLiteral("http://127.0.0.1:8765"));
    EXPECT_TRUE(FBoxes.empty());

    // A second addition is refused by the database and reported, and the data stays.
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL ")));
    // The provider's message follows "System Error" with no space in between and ends in a line
    // feed.
    ExpectReported(QStringLiteral("System Errorduplicate column name: ServerUrl\n"));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://127.0.0.1:8765"));
}

TEST_F(SettingsDatabaseTest, NullReadsAsEmptyText)
{
    MakeDatabase(DbPath(), kKey,
                 {QStringLiteral("CREATE TABLE BMConfig (ServerUrl VARCHAR(80) NULL, CPass VARCHAR(255) NULL)"),
                  QStringLiteral("INSERT INTO BMConfig VALUES (NULL, NULL)")});
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // A NULL column reads as an empty string, not as an error.
    EXPECT_EQ(ServerUrl(), QString());
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("CPass")).AsString(), QString());
}

TEST_F(SettingsDatabaseTest, QueryWithoutRowsIsNoFailure)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select * from BMConfig where CPass='none'")));
    EXPECT_TRUE(Db().sql->Active());
    // An empty result still leaves sql active, and reading a field gives an empty string instead
    // of throwing.
    EXPECT_TRUE(Db().sql->IsEmpty());
    EXPECT_EQ(ServerUrl(), QString());
    EXPECT_TRUE(FBoxes.empty());
}

TEST_F(SettingsDatabaseTest, StatementBeginningWithSWithoutResultFailsAndChangesNothing)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // This statement begins with S yet yields no result set. The failure also closes the
    // connection and the dataset and leaves ADOCMD empty.
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("SAVEPOINT first")));
    ExpectReported(QStringLiteral("System ErrorCommandText does not return a result set.\n"));
    EXPECT_FALSE(Db().ADO->Connected());
    EXPECT_FALSE(Db().sql->Active());
    EXPECT_TRUE(Db().ADOCMD->CommandText().isEmpty());
}

TEST_F(SettingsDatabaseTest, EmptyStatementTakesTheCommandPath)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    // This command leaves text in ADOCMD, so the empty CommandText later shows that the blank
    // statement replaced it.
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("update BMConfig set CPass=CPass")));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // Blanks only trim to an empty statement, which goes down the command path and fails; sql
    // keeps the earlier query.
    EXPECT_FALSE(Db().RunSQL(QStringLiteral(" \t\r\n ")));
    EXPECT_EQ(Db().ADOCMD->CommandText(), QString());
    EXPECT_EQ(Db().sql->SQL(), QStringLiteral("select top 1 * from BMConfig"));
    ExpectReported(QStringLiteral("System ErrorCommand text was not set for the command object.\n"));
}

TEST_F(SettingsDatabaseTest, SecondQueryReplacesTheFirstResult)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select ServerUrl from BMConfig")));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select CPass from BMConfig")));
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("CPass")).AsString(), QStringLiteral("pw-first"));
    // The second query into sql replaces the first result entirely, so the column only the first
    // one had is gone.
    EXPECT_THROW((void)ServerUrl(), Exception);
}

TEST_F(SettingsDatabaseTest, NamedDatasetReceivesTheResultAndSqlKeepsItsOwn)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // Given a target dataset, the result goes there and sql keeps its own earlier result.
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select CPass from BMConfig where CPass='pw-second'"), Db().query));
    EXPECT_EQ(Db().query->FieldByName(QStringLiteral("CPass")).AsString(), QStringLiteral("pw-second"));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));
}

TEST_F(SettingsDatabaseTest, FailedStatementClosesTheConnectionAndTheNextOneReconnects)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select * from NoSuchTable")));
    ExpectReported(QStringLiteral("System Errorno such table: NoSuchTable\n"));
    EXPECT_FALSE(Db().ADO->Connected());
    EXPECT_FALSE(Db().sql->Active());

    // After a failure has closed the connection, the next statement reconnects by itself without
    // showing another dialog.
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_TRUE(Db().ADO->Connected());
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));
    EXPECT_EQ(FBoxes.size(), 1u);
}

TEST_F(SettingsDatabaseTest, SecondStatementBehindTheFirstIsRefused)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    // Two statements joined by ';' are refused as a whole. The check below shows the first
    // statement did not run either.
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("UPDATE BMConfig SET CPass='x'; DROP TABLE BMConfig")));
    ExpectReported(QStringLiteral("System ErrorCharacters found after end of SQL statement.\n"));
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("CPass")).AsString(), QStringLiteral("pw-first"));
}

TEST_F(SettingsDatabaseTest, MissingTableIsReported)
{
    MakeDatabase(DbPath(), kKey, {QStringLiteral("CREATE TABLE Other (a TEXT)")});
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    ExpectReported(QStringLiteral("System Errorno such table: BMConfig\n"));
}

TEST_F(SettingsDatabaseTest, WrongKeyFailsEveryRunAndLeavesTheFileAlone)
{
    MakeDatabase(DbPath(), kOtherKey, kTwoRows);
    const QByteArray before = FileBytes(DbPath());
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // The report carries the database path ahead of the provider message.
    ExpectReported(QStringLiteral("System Error%1: file is encrypted or is not a database\n").arg(DbPath()));
    EXPECT_FALSE(Db().ADO->Connected());
    // Every later attempt tries again and reports again.
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    // Each attempt opens again and reports again, so the dialog count goes 1, 2, 3.
    EXPECT_EQ(FBoxes.size(), 2u);
    EXPECT_FALSE(Db().OpenDatabase());
    EXPECT_EQ(FBoxes.size(), 3u);
    // The failed opens left the file byte for byte unchanged.
    EXPECT_EQ(FileBytes(DbPath()), before);
}

// The open started at program start reports nothing by itself: the first statement takes its
// outcome, and a failure is shown then, once, as a direct open would show it.
TEST_F(SettingsDatabaseTest, BackgroundOpenHandsItsOutcomeToTheFirstStatement)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    Db().OpenInBackground();
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(ServerUrl(), QStringLiteral("http://first.example:81"));
    // A successful background open is used by the first statement and shows nothing.
    EXPECT_TRUE(FBoxes.empty());

    // A fresh unit is made over a file encrypted with the other key, so this open must fail.
    FDb.reset();
    ASSERT_TRUE(QFile::remove(DbPath()));
    MakeDatabase(DbPath(), kOtherKey, kTwoRows);
    // Counted before the open starts, because the open runs on a thread of its own made as it
    // starts.
    const int threads = ThreadCount();
    Db().OpenInBackground();
    // Once the open's own thread has ended its failure has happened; it is still not shown.
    QDeadlineTimer patience(60000);
    while (ThreadCount() > threads && !patience.hasExpired())
        QThread::msleep(10);
    EXPECT_FALSE(patience.hasExpired()) << "the background open did not end";
    EXPECT_TRUE(FBoxes.empty());
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    ExpectReported(QStringLiteral("System Error%1: file is encrypted or is not a database\n").arg(DbPath()));
    // The next attempt opens again rather than reusing the failed outcome.
    EXPECT_FALSE(Db().OpenDatabase());
    // Still exactly one dialog per failed attempt.
    EXPECT_EQ(FBoxes.size(), 2u);
}

// A connection closed or destroyed while its open is under way leaves nothing open behind.
TEST_F(SettingsDatabaseTest, BackgroundOpenEndsWithItsConnection)
{
    MakeDatabase(DbPath(), kKey, kTwoRows);
    Db().OpenInBackground();
    // Closing straight after starting the background open must leave the connection closed.
    Db().ADO->Close();
    EXPECT_FALSE(Db().ADO->Connected());
    ASSERT_TRUE(QFile::rename(DbPath(), FDir.filePath(QStringLiteral("moved.db"))));
    // Closed means the next open looks at the file again: it is gone now.
    EXPECT_FALSE(Db().OpenDatabase());
    EXPECT_EQ(FBoxes.size(), 1u);
    // The file is put back so the last background open has a real file to work on when the unit is
    // destroyed under it.
    ASSERT_TRUE(QFile::rename(FDir.filePath(QStringLiteral("moved.db")), DbPath()));
    Db().OpenInBackground();
    FDb.reset();
}

TEST_F(SettingsDatabaseTest, MissingFileIsReportedAndNeverCreated)
{
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    ExpectReported(QStringLiteral("System Error%1: unable to open database file\n").arg(DbPath()));
    // A missing file is not created. The directory holds no files, since the log subdirectory is
    // not counted as one.
    EXPECT_FALSE(QFile::exists(DbPath()));
    EXPECT_TRUE(QDir(FDir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(SettingsDatabaseTest, WithoutAPathTheFileBesideTheExecutableIsUsed)
{
    // The default constructor looks for Setting.db in ExeDir(); the test needs none there, or it
    // could not show that nothing gets created.
    const QString beside = ExeDir() + QStringLiteral("Setting.db");
    ASSERT_FALSE(QFile::exists(beside)) << "the test needs no Setting.db beside " << ExeName().toStdString();
    FDb = std::make_unique<TDB>();
    EXPECT_FALSE(Db().OpenDatabase());
    ExpectReported(QStringLiteral("System Error%1: unable to open database file\n").arg(beside));
    EXPECT_FALSE(QFile::exists(beside));
}

TEST_F(SettingsDatabaseTest, CorruptFileIsReportedAndLeftAlone)
{
    // 8 KiB of pseudo-random bytes from a fixed seed, so every run writes the same file.
    QByteArray noise(8192, '\0');
    std::mt19937 random(20240611u);
    for (char& c : noise)
        c = static_cast<char>(random() & 0xff);
    {
        QFile file(DbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(noise), noise.size());
    }
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    ExpectReported(QStringLiteral("System Error%1: file is encrypted or is not a database\n").arg(DbPath()));
    // The unit did not repair, rewrite or delete the unreadable file.
    EXPECT_EQ(FileBytes(DbPath()), noise);
}

// Makes a file unwritable for the running process, also for root (immutable attribute).
class ReadOnlyFile {
public:
    // For an ordinary user, mode 0444 is enough. Root ignores permission bits, so for root the
    // immutable attribute is set instead.
    explicit ReadOnlyFile(const QString& path) : FPath(QFile::encodeName(path))
    {
        if (geteuid() != 0) {
            FDone = ::chmod(FPath.constData(), 0444) == 0;
            return;
        }
        FDone = SetImmutable(QFile::decodeName(FPath), true);
    }
    ~ReadOnlyFile()
    {
        // Only the immutable attribute is undone, so the temporary directory can delete the file.
        // A 0444 file can still be removed from a writable directory.
        if (FDone && geteuid() == 0)
            SetImmutable(QFile::decodeName(FPath), false);
    }
    bool Done() const { return FDone; }

private:
    QByteArray FPath;
    bool FDone = false;
};

TEST_F(SettingsDatabaseTest, ReadOnlyFileCanBeReadAndRefusesChangesWithAMessage)
{
    MakeDatabase(DbPath(), kKey, kWithoutServerUrl);
    const QByteArray before = FileBytes(DbPath());
    ReadOnlyFile readOnly(DbPath());
    // The test is skipped rather than failed when the file cannot be made unwritable.
    if (!readOnly.Done())
        GTEST_SKIP() << "this file system or user cannot make a file unwritable for root";

    // A read-only file still opens and can be read.
    ASSERT_TRUE(Db().RunSQL(QStringLiteral("select top 1 * from BMConfig")));
    EXPECT_EQ(Db().sql->FieldByName(QStringLiteral("CPass")).AsString(), QStringLiteral("pw"));
    EXPECT_FALSE(Db().RunSQL(QStringLiteral("ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL ")));
    ExpectReported(QStringLiteral("System Errorattempt to write a readonly database\n"));
    // The refused change left the file byte for byte unchanged.
    EXPECT_EQ(FileBytes(DbPath()), before);
}
} // namespace
