/*
 * Runs a helper program, process_starter, that starts another program in "create" or "shell" mode.
 * The tests check where it looks for that program, what the started program inherits, and that it
 * outlives its starter. ProgramStart copies the starter into a folder "own" and runs it with "cwd"
 * as its current directory. Probe scripts written as probe.exe record which copy ran, the folder,
 * an environment variable and the arguments into a marker file, which Marker waits for. A last
 * test checks that large blocks freed after os::ReturnLargeBlocksOnFree go back to the system.
 */
#include "os/process.h"
#include "process_test_support.h"
#include "vcl/files.h"
#include "vcl/process.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The starter runs from directory "own" with "cwd" as its current directory, so that the two
// places a program is looked for differ.
class ProgramStart : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(QDir().mkdir("own"));
        ASSERT_TRUE(QDir().mkdir("cwd"));
        starter = scratch.filePath("own/process_starter");
        ASSERT_TRUE(QFile::copy(QStringLiteral(PROCESS_STARTER), starter));
        cwd = scratch.filePath("cwd");
    }

    // Exit code of the starter, or -1 when it did not end normally.
    int RunStarter(const QString& mode, const QString& text, const QStringList& options = {})
    {
        ChildProcess process;
        // A failed start also gives -1, the same as not ending normally.
        if (!process.Start(starter, QStringList{mode, text} + options, cwd))
            return -1;
        const std::optional<int> status = process.WaitForEnd();
        // A death by signal gives -1. Otherwise the exit code carries the error the starter
        // reports, such as ENOENT when nothing was found.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // A program that records which copy ran, where, with which environment and arguments.
    static void Probe(const QString& path, const QByteArray& label, mode_t mode = 0755)
    {
        // The lines are the label, pwd, $ZORVIK_PROBE and one per argument. Writing marker.part
        // and then renaming it means Marker never reads a half-written file.
        WriteFile(path,
                  "#!/bin/sh\n"
                  "{ echo " + label + "; pwd; echo \"$ZORVIK_PROBE\"; for a in \"$@\"; do echo \"$a\"; done; }"
                  " > marker.part && mv marker.part marker\n",
                  mode);
    }

    QStringList Marker()
    {
        const QString path = cwd + "/marker";
        // Returns an empty list when the marker does not show up within WaitUntil's wait.
        if (!WaitUntil([&] { return PathExists(path); }))
            return {};
        QStringList lines = QString::fromLocal8Bit(ReadFile(path)).split('\n');
        // The last echo's newline would otherwise leave an empty final entry.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    ScratchDir scratch;
    QString starter;
    QString cwd;
};

struct SearchCase {
    const char* name;
    const char* mode;
    bool inOwnDir;
    bool inCurrentDir;
    const char* ran;  // label of the copy that ran; null when nothing may start
    int error;
    friend std::ostream& operator<<(std::ostream& out, const SearchCase& c) { return out << c.name; }
};

class ProgramSearch : public ProgramStart, public testing::WithParamInterface<SearchCase> {};

TEST_P(ProgramSearch, FindsTheProgramWhereTheWindowsRulesLook)
{
    const SearchCase& c = GetParam();
    if (c.inOwnDir)
        Probe(scratch.filePath("own/probe.exe"), "own");
    if (c.inCurrentDir)
        Probe(cwd + "/probe.exe", "cwd");
    // Set in the test's own environment, so a probe printing "inherited" proves the variable
    // passes down through the starter.
    ASSERT_EQ(::setenv("ZORVIK_PROBE", "inherited", 1), 0);
    const int exitCode = RunStarter(c.mode, "probe.exe");
    ::unsetenv("ZORVIK_PROBE");
    // When nothing may run, the exit code alone must be the error, and there is no marker to read.
    if (!c.ran) {
        EXPECT_EQ(exitCode, c.error);
        return;
    }
    ASSERT_EQ(exitCode, 0);
    const QStringList marker = Marker();
    ASSERT_EQ(marker.size(), 3);
    EXPECT_EQ(marker[0], c.ran);
    // Compared with the canonical path because pwd prints the resolved folder, which can differ
    // from cwd when the scratch path contains a symbolic link.
    EXPECT_EQ(marker[1], QDir(cwd).canonicalPath());
    EXPECT_EQ(marker[2], "inherited");
}

// create mode prefers the starter's own folder and falls back to the current one. shell mode looks
// only in the current folder, so a copy only in own gives ENOENT.
INSTANTIATE_TEST_SUITE_P(Places, ProgramSearch,
    testing::Values(SearchCase{"process_prefers_own_dir", "create", true, true, "own", 0},
                    SearchCase{"process_own_dir_only", "create", true, false, "own", 0},
                    SearchCase{"process_current_dir_only", "create", false, true, "cwd", 0},
                    SearchCase{"process_nowhere", "create", false, false, nullptr, ENOENT},
                    SearchCase{"shell_uses_current_dir", "shell", true, true, "cwd", 0},
                    SearchCase{"shell_ignores_own_dir", "shell", true, false, nullptr, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramStart, CommandLineCarriesArguments)
{
    Probe(cwd + "/probe.exe", "cwd");
    // The command line is one string. The quoted "two words" must arrive as one argument, giving 5
    // marker lines: label, folder, variable and two arguments.
    ASSERT_EQ(RunStarter("create", "probe.exe first \"two words\""), 0);
    const QStringList marker = Marker();
    ASSERT_EQ(marker.size(), 5);
    EXPECT_EQ(marker[3], "first");
    EXPECT_EQ(marker[4], "two words");
}

TEST_F(ProgramStart, ShellStartsARelativePathBelowTheCurrentDirectory)
{
    ASSERT_TRUE(QDir(cwd).mkpath("tools/calc"));
    Probe(cwd + "/tools/calc/PerfectCalc.exe", "calc");
    ASSERT_EQ(RunStarter("shell", "tools/calc/PerfectCalc.exe"), 0);
    const QStringList marker = Marker();
    ASSERT_FALSE(marker.isEmpty());
    EXPECT_EQ(marker[0], "calc");
}

struct RefusedCase {
    const char* name;
    const char* mode;
    bool directory;
    int error;
    friend std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }
};

class RefusedStart : public ProgramStart, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStart, StartsNothing)
{
    if (GetParam().directory)
        ASSERT_TRUE(QDir(cwd).mkdir("probe.exe"));
    else
        Probe(cwd + "/probe.exe", "cwd", 0644);
    // A 0644 probe gives EACCES and a folder named probe.exe gives ENOENT, in both modes, and
    // neither marker file may appear.
    EXPECT_EQ(RunStarter(GetParam().mode, "probe.exe"), GetParam().error);
    EXPECT_FALSE(PathExists(cwd + "/marker"));
    EXPECT_FALSE(PathExists(cwd + "/marker.part"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedStart,
    testing::Values(RefusedCase{"process_not_executable", "create", false, EACCES},
                    RefusedCase{"shell_not_executable", "shell", false, EACCES},
                    RefusedCase{"process_directory", "create", true, ENOENT},
                    RefusedCase{"shell_directory", "shell", true, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that lists its descriptors, then waits for "go" before it ends.
void WaitingProbe(const QString& path)
{
    // Polls for a file "go" every 0.05 s, up to 600 times (about 30 s), so the test decides when
    // it ends. fds lists its open descriptors right at its start.
    WriteFile(path,
              "#!/bin/sh\n"
              "ls -l /proc/$$/fd > fds.part && mv fds.part fds\n"
              "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
              "echo done > marker.part && mv marker.part marker\n",
              0755);
}

class StartedProgram : public ProgramStart, public testing::WithParamInterface<const char*> {};

TEST_P(StartedProgram, OutlivesItsStarterAndItsProcessGroup)
{
    WaitingProbe(cwd + "/probe.exe");
    ChildProcess process;
    ASSERT_TRUE(process.Start(starter, {GetParam(), "probe.exe", "--kill-group"}, cwd));
    const std::optional<int> status = process.WaitForEnd();
    // With --kill-group the starter must end by a signal; the probe must still run to its end
    // afterwards.
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << DescribeStatus(status);
    // The fds file shows the probe had started before go is written.
    ASSERT_TRUE(WaitUntil([&] { return PathExists(cwd + "/fds"); }));
    WriteFile(cwd + "/go", "");
    const QStringList marker = Marker();
    ASSERT_EQ(marker.size(), 1);
    EXPECT_EQ(marker[0], "done");
}

TEST_P(StartedProgram, InheritsNoLockOfItsStarter)
{
    WaitingProbe(cwd + "/probe.exe");
    const QString lock = scratch.filePath("instance.lock");
    // The starter gets the lock file with --hold-lock and must exit with 0 while the probe keeps
    // waiting.
    ASSERT_EQ(RunStarter(GetParam(), "probe.exe", {"--hold-lock", lock}), 0);
    ASSERT_TRUE(WaitUntil([&] { return PathExists(cwd + "/fds"); }));

    // The starter has ended and its program still runs: the lock must be free now.
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A non-blocking exclusive flock succeeds only if no process still holds the lock, the probe
    // included through an inherited descriptor.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    const QString fds = QString::fromLocal8Bit(ReadFile(cwd + "/fds"));
    // The probe's own descriptor list must not name the lock file at all.
    EXPECT_FALSE(fds.contains("instance.lock")) << fds.toStdString();

    WriteFile(cwd + "/go", "");
    EXPECT_EQ(Marker(), QStringList{"done"});
}

INSTANTIATE_TEST_SUITE_P(Modes, StartedProgram, testing::Values("create", "shell"));

// A window's drawing surface of a few MiB, made anew at each size, goes back to the system when
// it is freed, even after a larger one was freed before it (which would otherwise keep the next
// ones in the heap, freed but held).
TEST(LargeBlocks, GoBackToTheSystemWhenFreed)
{
    // Called first, so the setting governs every malloc below.
    os::ReturnLargeBlocksOnFree();
    constexpr std::size_t kMiB = 1024 * 1024;
    for (const std::size_t larger : {8 * kMiB, 24 * kMiB}) {
        // volatile keeps the compiler from dropping the malloc and free pair.
        char* volatile before = static_cast<char*>(std::malloc(larger));
        ASSERT_NE(before, nullptr);
        std::free(before);
        // Each size is tried after a larger block was freed first: 8 MiB, then 24 MiB.
        for (const std::size_t size : {std::size_t(os::kLargeBlockBytes), 2 * kMiB}) {
            // hblkhd counts the bytes in separately mapped blocks. A block served that way raises
            // it by at least its size, and freeing it must bring it back down.
            const std::size_t mapped = mallinfo2().hblkhd;
            char* volatile block = static_cast<char*>(std::malloc(size));
            ASSERT_NE(block, nullptr);
            EXPECT_GE(mallinfo2().hblkhd, mapped + size) << size << " bytes after " << larger;
            std::free(block);
            // Returning to the earlier figure means the block was unmapped, not kept in the heap.
            EXPECT_EQ(mallinfo2().hblkhd, mapped) << size << " bytes after " << larger;
        }
    }
}
} // namespace
