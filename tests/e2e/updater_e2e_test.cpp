// Zorvikpatch.exe as a process in a scratch program directory, as the client leaves it.
#include "desktop_input.h"
#include "process_test_support.h"
#include "product/product.h"
#include "zorvik_process.h"
#include "vcl/files.h"
#include "vcl/process.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {
class UpdaterProgram : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        // The client downloads the updater into its own directory and starts it from there.
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZORVIKPATCH_EXE), product::kUpdaterFile));
        log = scratch.filePath("zorvikpatch.log");
    }

    bool Start() { return updater.Start(scratch.filePath(product::kUpdaterFile), {}, scratch.path(), log); }
    QString Log() const { return QString::fromUtf8(ReadFile(log)); }
    bool ClientStarted() const { return WaitUntil([this] { return PathExists(scratch.filePath("started.txt")); }); }
    QString StartedIn() const
    {
        return QString::fromLocal8Bit(ReadFile(scratch.filePath("started.txt"))).section('\n', 0, 0);
    }

    ScratchDir scratch;
    QString log;
    ChildProcess updater;
};

TEST_F(UpdaterProgram, WaitsForTheOldClientThenInstallsAndStartsTheNewOne)
{
    ASSERT_TRUE(QFile::copy("/bin/sleep", product::kClientFile));
    const QByteArray oldClient = ReadFile(product::kClientFile);
    WriteFile(product::kNewClientFile, MarkerScript(), 0755);
    ChildProcess oldClientRunning;
    ASSERT_TRUE(oldClientRunning.Start(scratch.filePath(product::kClientFile), {"600"}, scratch.path()));

    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([this] { return Log().contains("retrying in a second"); })) << Log().toStdString();
    EXPECT_EQ(ReadFile(product::kClientFile), oldClient);
    EXPECT_TRUE(FileExists(product::kNewClientFile));
    // The user sees what the updater waits for: its window is on the screen, and in front.
    const auto window = e2e::screen::WaitFor(QStringLiteral("^程序更新$"), updater.Pid());
    ASSERT_TRUE(window) << Log().toStdString();
    if (desktop::WindowManagerRunning()) {
        EXPECT_TRUE(desktop::WaitUntilActive(*window, e2e::kPatience)) << "the updater's window is not active";
    }

    oldClientRunning.Kill();
    const std::optional<int> status = updater.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Log().toStdString();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ASSERT_TRUE(ClientStarted()) << Log().toStdString();
    EXPECT_EQ(StartedIn(), QDir(scratch.path()).canonicalPath());
    EXPECT_FALSE(PathExists(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), MarkerScript());
    EXPECT_TRUE(Log().contains("replaced Zorvik.exe with Zorvik00.exe")) << Log().toStdString();
    EXPECT_TRUE(Log().contains("started Zorvik.exe")) << Log().toStdString();
}

TEST_F(UpdaterProgram, WithoutAPendingUpdateStartsTheClient)
{
    WriteFile(product::kClientFile, MarkerScript(), 0755);
    ASSERT_TRUE(Start());
    const std::optional<int> status = updater.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Log().toStdString();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ASSERT_TRUE(ClientStarted()) << Log().toStdString();
    EXPECT_EQ(StartedIn(), QDir(scratch.path()).canonicalPath());
    EXPECT_EQ(ReadFile(product::kClientFile), MarkerScript());
}

// The hand-over as the client makes it: the updater started through the shell, by name,
// from the current directory.
TEST_F(UpdaterProgram, StartedThroughTheShellInstallsTheNewClient)
{
    WriteFile(product::kClientFile, "old client", 0755);
    WriteFile(product::kNewClientFile, MarkerScript(), 0755);
    ASSERT_TRUE(ShellExecute(product::kUpdaterFile));
    ASSERT_TRUE(ClientStarted());
    EXPECT_EQ(StartedIn(), QDir(scratch.path()).canonicalPath());
    EXPECT_FALSE(PathExists(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), MarkerScript());
}
// A new client that cannot be started (here: a file without execute permission): the updater
// writes why into the client's log folder and tells the user instead of ending silently.
TEST_F(UpdaterProgram, NewClientThatCannotStartIsLoggedAndReported)
{
    ASSERT_TRUE(QDir().mkdir("log"));
    WriteFile(product::kClientFile, "old client", 0755);
    WriteFile(product::kNewClientFile, "not a program", 0644);
    ASSERT_TRUE(Start());

    const auto box = e2e::screen::WaitFor(QStringLiteral("^Zorvikpatch$"), updater.Pid());
    ASSERT_TRUE(box) << Log().toStdString();
    const auto logText = [] {
        QString text;
        for (const QString& name : QDir(QStringLiteral("log")).entryList(QDir::Files))
            text += QString::fromUtf8(ReadFile(QStringLiteral("log/") + name));
        return text;
    };
    // The record names the updater twice: as the writing program's title and in the text.
    EXPECT_TRUE(logText().startsWith(QStringLiteral("----------\r\nZorvikpatch: "))) << logText().toStdString();
    EXPECT_TRUE(logText().contains(QStringLiteral(": Zorvikpatch: cannot start Zorvik.exe: "))) << logText().toStdString();
    EXPECT_EQ(logText().count(QStringLiteral("----------")), 1);

    ASSERT_TRUE(e2e::screen::Keys(*box, {"Return"}));
    const std::optional<int> status = updater.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Log().toStdString();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(PathExists(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), QByteArray("not a program"));
}
} // namespace
