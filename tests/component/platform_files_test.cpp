/*
 * Tests FileExists, DeleteFile, ReplaceFile, RenameFile, the last-error helpers and
 * os::MoveFileInto, each inside a ScratchDir that the tests use as the current directory. Make
 * builds one kind of entry named "entry": missing, plain, read-only, a folder, or a symbolic link
 * to a file or folder. The parameterised cases pair each kind with the expected result and the
 * errno value GetLastError must report. Separate tests copy /bin/sleep under the client's file
 * name and run it. They show that the executable of a running process can be neither deleted nor
 * replaced until it ends.
 */
#include "process_test_support.h"
#include "product/product.h"
#include "os/files.h"
#include "vcl/files.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Makes one kind of entry named "entry" in the current directory.
enum class Entry { Missing, File, Directory, LinkToFile, LinkToDirectory, ReadOnlyFile };

// Links are made with the relative target "target", so "entry" resolves to a file or folder beside
// it in the same directory.
void Make(Entry kind)
{
    switch (kind) {
    case Entry::Missing: break;
    case Entry::File: WriteFile("entry", "data"); break;
    case Entry::ReadOnlyFile: WriteFile("entry", "data", 0444); break;
    case Entry::Directory: QDir().mkdir("entry"); break;
    case Entry::LinkToFile:
        WriteFile("target", "data");
        QFile::link("target", "entry");
        break;
    case Entry::LinkToDirectory:
        QDir().mkdir("target");
        QFile::link("target", "entry");
        break;
    }
}

struct ExistsCase {
    const char* name;
    Entry kind;
    bool exists;
    friend std::ostream& operator<<(std::ostream& out, const ExistsCase& c) { return out << c.name; }
};

class FileExistsTest : public testing::TestWithParam<ExistsCase> {};

// FileExists follows links: a link to a file counts, a link to a folder does not, and the relative
// and absolute names must agree.
TEST_P(FileExistsTest, CountsEverythingButDirectories)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    Make(GetParam().kind);
    EXPECT_EQ(FileExists("entry"), GetParam().exists);
    EXPECT_EQ(FileExists(scratch.filePath("entry")), GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileExistsTest,
    testing::Values(ExistsCase{"file", Entry::File, true},
                    ExistsCase{"read_only_file", Entry::ReadOnlyFile, true},
                    ExistsCase{"missing", Entry::Missing, false},
                    ExistsCase{"directory", Entry::Directory, false},
                    ExistsCase{"link_to_file", Entry::LinkToFile, true},
                    ExistsCase{"link_to_directory", Entry::LinkToDirectory, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileExists, EmptyNameIsNoFile)
{
    EXPECT_FALSE(FileExists(QString()));
}

struct DeleteCase {
    const char* name;
    Entry kind;
    bool deleted;
    int error;
    friend std::ostream& operator<<(std::ostream& out, const DeleteCase& c) { return out << c.name; }
};

class DeleteFileTest : public testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteFileTest, DeletesFilesAndRefusesTheRest)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const DeleteCase& c = GetParam();
    Make(c.kind);
    EXPECT_EQ(DeleteFile("entry"), c.deleted);
    // GetLastError is checked on success too, where it must be 0 rather than a value left from
    // before.
    EXPECT_EQ(GetLastError(), c.error);
    if (c.deleted) {
        EXPECT_FALSE(PathExists("entry"));
    } else if (c.kind != Entry::Missing) {
        EXPECT_TRUE(PathExists("entry"));
    }
    // A link is deleted, never what it points to.
    if (c.kind == Entry::LinkToFile) {
        EXPECT_EQ(ReadFile("target"), "data");
    }
}

// Refusing a 0444 file with EACCES goes beyond plain unlink, which looks only at the permissions
// of the folder. A folder gives EISDIR and a missing name ENOENT.
INSTANTIATE_TEST_SUITE_P(Kinds, DeleteFileTest,
    testing::Values(DeleteCase{"file", Entry::File, true, 0},
                    DeleteCase{"link_to_file", Entry::LinkToFile, true, 0},
                    DeleteCase{"missing", Entry::Missing, false, ENOENT},
                    DeleteCase{"directory", Entry::Directory, false, EISDIR},
                    DeleteCase{"read_only_file", Entry::ReadOnlyFile, false, EACCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeleteFile, RefusesTheExecutableOfARunningProcessUntilItEnds)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // A real executable under the client's name, so it can be run and held busy. Its argument 600
    // keeps sleep running far longer than the test.
    ASSERT_TRUE(QFile::copy("/bin/sleep", product::kClientFile));
    ChildProcess running;
    ASSERT_TRUE(running.Start(scratch.filePath(product::kClientFile), {"600"}));
    // A second name of the same file is the same executable.
    ASSERT_EQ(::link(QFile::encodeName(product::kClientFile).constData(), "other-name.exe"), 0);

    EXPECT_FALSE(DeleteFile(product::kClientFile));
    // Removing the name of a running executable is something unlink alone would allow, so
    // DeleteFile itself refuses with ETXTBSY.
    EXPECT_EQ(GetLastError(), ETXTBSY);
    // The hard link shares the same file, so it is refused too: the check goes by the file, not by
    // the name.
    EXPECT_FALSE(DeleteFile("other-name.exe"));
    EXPECT_TRUE(FileExists(product::kClientFile));
    EXPECT_TRUE(FileExists("other-name.exe"));

    // An identical copy is another file and is not protected.
    ASSERT_TRUE(QFile::copy(product::kClientFile, "copy.exe"));
    EXPECT_TRUE(DeleteFile("copy.exe"));

    // Once the process is killed the same name can be deleted, and the error goes back to 0.
    running.Kill();
    EXPECT_TRUE(DeleteFile(product::kClientFile));
    EXPECT_EQ(GetLastError(), 0);
    EXPECT_FALSE(PathExists(product::kClientFile));
}

struct ReplaceCase {
    const char* name;
    Entry target;
    bool replaced;
    int error;
    friend std::ostream& operator<<(std::ostream& out, const ReplaceCase& c) { return out << c.name; }
};

class ReplaceFileTest : public testing::TestWithParam<ReplaceCase> {};

// Replaces in one step what could be deleted; what could not be deleted stays untouched.
TEST_P(ReplaceFileTest, ReplacesOnlyWhatCouldBeDeleted)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const ReplaceCase& c = GetParam();
    Make(c.target);
    // The source is executable, as a staged new client would be.
    WriteFile("source", "new", 0755);
    EXPECT_EQ(ReplaceFile("source", "entry"), c.replaced);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.replaced) {
        EXPECT_FALSE(PathExists("source"));
        EXPECT_EQ(ReadFile("entry"), "new");
    } else {
        // On refusal the source must survive, so the new content is not lost.
        EXPECT_EQ(ReadFile("source"), "new");
    }
    if (c.target == Entry::LinkToFile) {
        // Replacing a link replaces the link itself; the file it pointed to keeps its content.
        EXPECT_EQ(ReadFile("target"), "data");
    }
}

// A missing target is simply created. A folder gives EISDIR and a read-only file EACCES, matching
// DeleteFile.
INSTANTIATE_TEST_SUITE_P(Targets, ReplaceFileTest,
    testing::Values(ReplaceCase{"file", Entry::File, true, 0},
                    ReplaceCase{"missing", Entry::Missing, true, 0},
                    ReplaceCase{"link_to_file", Entry::LinkToFile, true, 0},
                    ReplaceCase{"read_only_file", Entry::ReadOnlyFile, false, EACCES},
                    ReplaceCase{"directory", Entry::Directory, false, EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceFile, RefusesTheExecutableOfARunningProcess)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(QFile::copy("/bin/sleep", product::kClientFile));
    // Kept to prove that a refused replace leaves the running file's content unchanged.
    const QByteArray old = ReadFile(product::kClientFile);
    WriteFile(product::kNewClientFile, "new", 0755);
    ChildProcess running;
    ASSERT_TRUE(running.Start(scratch.filePath(product::kClientFile), {"600"}));

    // Refused with ETXTBSY, although renaming over a running executable would succeed at the
    // system level.
    EXPECT_FALSE(ReplaceFile(product::kNewClientFile, product::kClientFile));
    EXPECT_EQ(GetLastError(), ETXTBSY);
    EXPECT_EQ(ReadFile(product::kClientFile), old);
    EXPECT_EQ(ReadFile(product::kNewClientFile), "new");

    running.Kill();
    EXPECT_TRUE(ReplaceFile(product::kNewClientFile, product::kClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), "new");
    EXPECT_FALSE(PathExists(product::kNewClientFile));
}

TEST(RenameFile, MovesTheFile)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    WriteFile(product::kNewClientFile, "new", 0755);
    EXPECT_TRUE(RenameFile(product::kNewClientFile, product::kClientFile));
    EXPECT_EQ(GetLastError(), 0);
    EXPECT_FALSE(PathExists(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), "new");
    // The owner's execute bit must survive the move.
    EXPECT_EQ(QFile::permissions(product::kClientFile) & QFile::ExeOwner, QFile::ExeOwner);
}

struct RenameCase {
    const char* name;
    Entry target;
    int error;
    friend std::ostream& operator<<(std::ostream& out, const RenameCase& c) { return out << c.name; }
};

class RenameFileTest : public testing::TestWithParam<RenameCase> {};

// Unlike ReplaceFile, RenameFile never overwrites. A file, folder or link at the new name gives
// EEXIST, and both sides stay as they were.
TEST_P(RenameFileTest, NeverReplacesAnExistingName)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    Make(GetParam().target);
    WriteFile("source", "new");
    EXPECT_FALSE(RenameFile("source", "entry"));
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(ReadFile("source"), "new");
    if (GetParam().target == Entry::File) {
        EXPECT_EQ(ReadFile("entry"), "data");
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RenameFileTest,
    testing::Values(RenameCase{"file", Entry::File, EEXIST},
                    RenameCase{"directory", Entry::Directory, EEXIST},
                    RenameCase{"link_to_file", Entry::LinkToFile, EEXIST}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenameFile, FailsForAMissingSource)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    EXPECT_FALSE(RenameFile(product::kNewClientFile, product::kClientFile));
    EXPECT_EQ(GetLastError(), ENOENT);
    EXPECT_FALSE(PathExists(product::kClientFile));
}

TEST(LastError, TextIsTheSystemsText)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    WriteFile("a", "1");
    WriteFile("b", "2");
    ASSERT_FALSE(RenameFile("a", "b"));
    // Both the text for the last error and the text for a given code must equal strerror's,
    // decoded from the local 8-bit encoding.
    EXPECT_EQ(LastErrorText(), QString::fromLocal8Bit(std::strerror(EEXIST)));
    EXPECT_EQ(SysErrorMessage(ENOENT), QString::fromLocal8Bit(std::strerror(ENOENT)));
}
} // namespace

// A finished download takes its name in one step: a new name gets the umask's permissions, a
// replaced file's permissions stay, and another file system is refused with EXDEV, leaving the
// file where it was.
TEST(MoveFileInto, KeepsWhatTheNameHadOrWhatTheUmaskGives)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // umask 027 clears group write and every bit for others. A new name is expected to get 0666 &
    // ~027 = 0640, not the staged file's 0600.
    const mode_t oldMask = ::umask(027);
    WriteFile("staged", "new", 0600);
    EXPECT_EQ(os::MoveFileInto("staged", "fresh.txt"), 0);
    EXPECT_EQ(ReadFile("fresh.txt"), "new");
    struct stat info {};
    ASSERT_EQ(::stat("fresh.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // An existing 0604 file must keep 0604 after its content is replaced, even though the umask
    // would clear its bit for others.
    WriteFile("kept.txt", "old", 0604);
    WriteFile("staged", "newer", 0600);
    EXPECT_EQ(os::MoveFileInto("staged", "kept.txt"), 0);
    EXPECT_EQ(ReadFile("kept.txt"), "newer");
    ASSERT_EQ(::stat("kept.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_FALSE(PathExists("staged"));
    ::umask(oldMask);

    WriteFile("staged", "elsewhere", 0600);
    // /dev/shm serves as a likely separate file system; the process id keeps the name apart from
    // other runs.
    const QString other = QStringLiteral("/dev/shm/zorvik-move-%1").arg(::getpid());
    struct stat here {}, there {};
    // Equal st_dev values mean both places are on one device, where EXDEV cannot occur, so the
    // test is skipped.
    if (::stat(".", &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    // EXDEV is returned instead of a copy across devices, and the staged file stays where it was.
    EXPECT_EQ(os::MoveFileInto("staged", other), EXDEV);
    EXPECT_EQ(ReadFile("staged"), "elsewhere");
    EXPECT_FALSE(QFile::exists(other));
}
