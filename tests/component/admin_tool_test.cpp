// zorvik-admin as a process, and the Setting.db that the build ships.

#include "password.h"
#include "services.h"
#include "settings.h"
#include "test_settings_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {
// The build's database key. RunTool checks every run against it.
const QByteArray kKey = QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD);

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the admin tool, writes input to its stdin and then closes stdin so the tool sees end of
// input. It waits with no timeout. A tool that never starts or that crashes gives exitCode -1.
ToolRun RunTool(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral(ZORVIK_ADMIN_TOOL), args);
    ToolRun run;
    if (!process.waitForStarted())
        return run;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    // exitCode is meaningful only for a normal exit, so a crash is recorded as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // The key of the database is never printed, whatever happened.
    EXPECT_FALSE(run.out.contains(kKey));
    EXPECT_FALSE(run.err.contains(kKey));
    return run;
}

// The first BMConfig row, which is the only row these tests put there.
struct Row {
    QString serverUrl;
    QString cpass;
};

// Read with SQLCipher directly, not with the code the tool shares with the client.
Row ReadRow(const QString& path)
{
    return {TestSettingsDb::Value(path, kKey, QStringLiteral("select ServerUrl from BMConfig limit 1")),
            TestSettingsDb::Value(path, kKey, QStringLiteral("select CPass from BMConfig limit 1"))};
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file gives empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test gets its own temporary directory, which is removed when the fixture is destroyed.
class AdminToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    QString DbPath() const { return FDir.filePath(QStringLiteral("Setting.db")); }

    // The password goes through stdin followed by a newline, as a user would type it.
    void Create(const QString& url, const QByteArray& password)
    {
        const ToolRun run = RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("create"),
                                     QStringLiteral("--server-url"), url, QStringLiteral("--password-stdin")},
                                    password + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    QTemporaryDir FDir;
};

TEST_F(AdminToolTest, CreateStoresTheAddressAndAPasswordHash)
{
    Create(QStringLiteral("http://server.example:8080"), "Pa55word");
    const Row row = ReadRow(DbPath());
    EXPECT_EQ(row.serverUrl, QStringLiteral("http://server.example:8080"));
    EXPECT_TRUE(IsPasswordHash(row.cpass.toUtf8())) << row.cpass.toStdString();
    EXPECT_FALSE(row.cpass.contains(QStringLiteral("Pa55word")));
    EXPECT_TRUE(PasswordMatches("Pa55word", row.cpass.toUtf8()));
    // Differs only in case, so this shows the comparison is case-sensitive.
    EXPECT_FALSE(PasswordMatches("pa55word", row.cpass.toUtf8()));
    // Encrypted: another key cannot read it.
    EXPECT_TRUE(TestSettingsDb::Value(DbPath(), "another key", QStringLiteral("select CPass from BMConfig")).isNull());
}

TEST_F(AdminToolTest, CreateMakesAFileEveryUserCanReadWhateverTheUmask)
{
    // As an administrator whose umask keeps new files to themselves.
    QProcess tool;
    tool.setProgram(QStringLiteral("sh"));
    // sh passes the tool path as $0 and the database path as $1. exec replaces the shell, so the
    // exit code seen here is the tool's.
    tool.setArguments({QStringLiteral("-c"), QStringLiteral("umask 077 && exec \"$0\" --db \"$1\" create --server-url http://a.example --password-stdin"),
                       QStringLiteral(ZORVIK_ADMIN_TOOL), DbPath()});
    tool.start();
    tool.write("Pa55word\n");
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    // Only the read and write bits are compared: 0644, readable by everyone and writable by the
    // owner alone, even under umask 077.
    EXPECT_EQ(QFileInfo(DbPath()).permissions() & (QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
}

TEST_F(AdminToolTest, CreateReadsThePasswordFromAFile)
{
    const QString passwordFile = FDir.filePath(QStringLiteral("pw.txt"));
    {
        QFile file(passwordFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Ends in CR LF. The password must still be stored as plain "fromfile".
        file.write("fromfile\r\n");
    }
    const ToolRun run = RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("create"), QStringLiteral("--server-url"),
                                 QStringLiteral("http://h"), QStringLiteral("--password-file"), passwordFile});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(PasswordMatches("fromfile", ReadRow(DbPath()).cpass.toUtf8()));
}

TEST_F(AdminToolTest, CreateRefusesToReplaceAnExistingFile)
{
    Create(QStringLiteral("http://first.example"), "first");
    const QByteArray before = FileBytes(DbPath());
    const ToolRun run = RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("create"), QStringLiteral("--server-url"),
                                 QStringLiteral("http://second.example"), QStringLiteral("--password-stdin")},
                                "second\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("exists already")) << run.err.toStdString();
    // The existing file's bytes must be untouched, not only its values.
    EXPECT_EQ(FileBytes(DbPath()), before);
}

TEST_F(AdminToolTest, SetServerUrlChangesOnlyTheAddress)
{
    Create(QStringLiteral("http://old.example"), "keepme");
    const QString hash = ReadRow(DbPath()).cpass;
    const ToolRun run =
        RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("set-server-url"), QStringLiteral("http://new.example:81")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Row row = ReadRow(DbPath());
    EXPECT_EQ(row.serverUrl, QStringLiteral("http://new.example:81"));
    EXPECT_EQ(row.cpass, hash);
}

TEST_F(AdminToolTest, SetServerUrlAddsAMissingColumn)
{
    QString error;
    // An old layout that has only CPass, with a plain-text value, to show that the missing
    // ServerUrl column is added.
    ASSERT_TRUE(TestSettingsDb::Create(DbPath(), kKey,
                                       {QStringLiteral("CREATE TABLE BMConfig (CPass VARCHAR(255) NULL)"),
                                        QStringLiteral("INSERT INTO BMConfig VALUES ('plain')")},
                                       &error))
        << error.toStdString();
    const ToolRun run =
        RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("set-server-url"), QStringLiteral("http://added.example")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Row row = ReadRow(DbPath());
    EXPECT_EQ(row.serverUrl, QStringLiteral("http://added.example"));
    // The existing password value survives as it was, without being hashed.
    EXPECT_EQ(row.cpass, QStringLiteral("plain"));
}

TEST_F(AdminToolTest, SetPasswordReplacesTheHash)
{
    Create(QStringLiteral("http://h.example"), "before1");
    const ToolRun run =
        RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("set-password"), QStringLiteral("--password-stdin")}, "after2\n");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Row row = ReadRow(DbPath());
    EXPECT_TRUE(PasswordMatches("after2", row.cpass.toUtf8()));
    EXPECT_FALSE(PasswordMatches("before1", row.cpass.toUtf8()));
    // Changing the password leaves the server address alone.
    EXPECT_EQ(row.serverUrl, QStringLiteral("http://h.example"));
}

TEST_F(AdminToolTest, ChangesToAMissingFileFailAndCreateNothing)
{
    const ToolRun url = RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("set-server-url"), QStringLiteral("http://x")});
    EXPECT_EQ(url.exitCode, 1);
    // The text is the SQLite open error: changes never create the file.
    EXPECT_TRUE(url.err.contains("unable to open database file")) << url.err.toStdString();
    const ToolRun pw =
        RunTool({QStringLiteral("--db"), DbPath(), QStringLiteral("set-password"), QStringLiteral("--password-stdin")}, "abc\n");
    EXPECT_EQ(pw.exitCode, 1);
    EXPECT_FALSE(QFile::exists(DbPath()));
}

// exitCode is 1 for a value the tool rejects and 2 for a wrong command line. message is a piece of
// the expected stderr text.
struct RefusedCase {
    const char* name;
    QStringList args; // after --db PATH
    QByteArray input;
    int exitCode;
    const char* message;
};

// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

class AdminToolRefusalTest : public AdminToolTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AdminToolRefusalTest, CreateRefusesWithAMessageAndMakesNoFile)
{
    const RefusedCase& c = GetParam();
    const ToolRun run = RunTool(QStringList{QStringLiteral("--db"), DbPath()} + c.args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(DbPath()));
}

const QStringList kCreate = {QStringLiteral("create"), QStringLiteral("--server-url"), QStringLiteral("http://h"),
                             QStringLiteral("--password-stdin")};

INSTANTIATE_TEST_SUITE_P(
    Cases, AdminToolRefusalTest,
    ::testing::Values(
        RefusedCase{"empty_password", kCreate, "\n", 1, "the password is empty"},
        RefusedCase{"no_input", kCreate, "", 1, "no password could be read"},
        RefusedCase{"leading_blank", kCreate, " abc\n", 1, "begins or ends with a blank"},
        RefusedCase{"trailing_blank", kCreate, "abc \n", 1, "begins or ends with a blank"},
        RefusedCase{"too_long", kCreate, "1234567890123\n", 1, "longer than the 12 characters"},
        RefusedCase{"url_without_scheme",
                    {QStringLiteral("create"), QStringLiteral("--server-url"), QStringLiteral("server.example"),
                     QStringLiteral("--password-stdin")},
                    "abc\n", 1, "must begin with http://"},
        RefusedCase{"url_with_trailing_slash",
                    {QStringLiteral("create"), QStringLiteral("--server-url"), QStringLiteral("http://h/"),
                     QStringLiteral("--password-stdin")},
                    "abc\n", 1, "must not end with '/'"},
        RefusedCase{"no_url", {QStringLiteral("create"), QStringLiteral("--password-stdin")}, "abc\n", 2,
                    "create takes --server-url"},
        RefusedCase{"password_not_from_terminal",
                    {QStringLiteral("create"), QStringLiteral("--server-url"), QStringLiteral("http://h")}, "abc\n", 2,
                    "not a terminal"},
        RefusedCase{"unknown_command", {QStringLiteral("drop")}, "", 2, "unknown command drop"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The demo password written in the source of the shipped database.
QByteArray DemoPassword()
{
    // ZORVIK_SETTING_SOURCE is the text file the shipped database is built from. Its "Password="
    // line holds the demo password.
    QFile source(QStringLiteral(ZORVIK_SETTING_SOURCE));
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text))
        return QByteArray();
    while (!source.atEnd()) {
        const QByteArray line = source.readLine().trimmed();
        if (line.startsWith("Password="))
            return line.mid(int(sizeof "Password=") - 1);
    }
    return QByteArray();
}

TEST(ShippedSettingDb, HoldsTheServiceAddressAndTheHashOfTheDemoPassword)
{
    const QString path = QStringLiteral(ZORVIK_PROGRAM_DIR) + QStringLiteral("/Setting.db");
    ASSERT_TRUE(QFile::exists(path));
    const Row row = ReadRow(path);
    // The address the client itself takes for the service site, with its scheme once.
    EXPECT_EQ(row.serverUrl, DefaultServerUrl());
    const QByteArray demo = DemoPassword();
    ASSERT_FALSE(demo.isEmpty());
    EXPECT_TRUE(IsPasswordHash(row.cpass.toUtf8()));
    EXPECT_TRUE(PasswordMatches(demo, row.cpass.toUtf8()));
    // Only the hash is stored: the plain demo password appears nowhere in the file's bytes.
    EXPECT_FALSE(FileBytes(path).contains(demo));
}
} // namespace
