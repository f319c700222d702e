/*
 * Tests LogFileName's mapping of a date to a path under ./log, and the quiet and dialog modes of
 * WriteLog. Each fixture test runs inside a fresh temporary directory as its current directory,
 * with the C locale for times, so the relative log path and the date in its name can be predicted.
 * Message boxes are recorded in boxes rather than shown.
 */
#include "f_commfun.h"
#include "product/product.h"
#include "vcl/application.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

namespace {
// A scratch current directory, an application object whose boxes are recorded, the C locale.
class WriteLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        std::setlocale(LC_TIME, "C");
        application.Title = product::kApplicationTitle;
        // Recording each request and answering IDOK keeps a dialog from blocking the test, and
        // lets the tests check its text, caption and flags.
        TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
            boxes.append(request);
            return IDOK;
        });
    }
    void TearDown() override
    {
        TApplication::SetMessageBoxHook({});
        // The old directory comes back before the fixture's members are destroyed, so later tests
        // do not run inside the removed temporary directory.
        QDir::setCurrent(oldCwd);
    }

    static QString Today()
    {
        char text[64];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(text, sizeof text, "%m-%d-%y", &local);
        return QString::fromLatin1(text);
    }

    QTemporaryDir dir;
    QString oldCwd;
    TApplication application;
    QList<MessageBoxRequest> boxes;
};
} // namespace

TEST(LogFileName, ReplacesWhatAFileNameCannotHold)
{
    // Only the slash is replaced: 12/13/26 becomes 12-13-26, while dashes and dots pass through.
    EXPECT_EQ(LogFileName(QStringLiteral("12/13/26")), QStringLiteral("./log/12-13-26.log"));
    EXPECT_EQ(LogFileName(QStringLiteral("2026-12-13")), QStringLiteral("./log/2026-12-13.log"));
    EXPECT_EQ(LogFileName(QStringLiteral("13.12.2026")), QStringLiteral("./log/13.12.2026.log"));
}

TEST_F(WriteLogTest, QuietModeAppendsOneRecordPerCallUnderTodaysDate)
{
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("log")));
    WriteLog(QStringLiteral("first"), LogQuietly);
    WriteLog(QStringLiteral("second\nline"), LogQuietly);
    EXPECT_TRUE(boxes.isEmpty());

    QFile file(QStringLiteral("log/") + Today() + QStringLiteral(".log"));  // the C locale's date holds "/"
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    // Each record ends with ten dashes and CRLF, so splitting on that and skipping empty parts
    // gives one piece per WriteLog call.
    const QStringList records = text.split(QStringLiteral("----------\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(records.size(), 2) << text.toStdString();
    EXPECT_TRUE(records[0].startsWith(product::kApplicationTitle + QStringLiteral(": ")));
    EXPECT_TRUE(records[0].endsWith(QStringLiteral(": first\r\n")));
    EXPECT_TRUE(records[1].endsWith(QStringLiteral(": second\r\nline\r\n")));
    // A newline not preceded by CR would match, so every line break in the file must be CRLF.
    EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
}

TEST_F(WriteLogTest, OtherModesShowTheErrorDialogFirst)
{
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("log")));
    WriteLog(QStringLiteral("System Errorbroken\n"), LogAndShow);
    ASSERT_EQ(boxes.size(), 1);
    // The dialog shows the message, then three newlines and a reminder line; the log file is still
    // written afterwards.
    EXPECT_EQ(boxes[0].text, QStringLiteral("System Errorbroken\n\n\n( Remind system manager the information )"));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(QFile::exists(QStringLiteral("log/") + Today() + QStringLiteral(".log")));
}

TEST_F(WriteLogTest, WithoutTheLogDirectoryNothingIsWrittenOrMade)
{
    WriteLog(QStringLiteral("lost"), LogQuietly);
    EXPECT_FALSE(QDir(QStringLiteral("log")).exists());
    EXPECT_TRUE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}
