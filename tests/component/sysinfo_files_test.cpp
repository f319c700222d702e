// The version text read from real executables built with version information, the reader
// against damaged files, and the volume serial against what Python reports for the same paths.

#include "f_commfun.h"
#include "os/version_record.h"
#include "os/volume.h"
#include "vcl/version_info.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the program and waits with no time limit. If it cannot start or never finishes, the run
// keeps exitCode -1 and empty output, so callers see that as a failure.
ProgramRun RunProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(-1))
        return run;
    // A crash also reads as -1, so only a normal exit with code 0 passes the checks that follow.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Concatenates part the given number of times; zero or a negative count gives an empty string.
QString Repeat(const QString& part, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// Seventy characters long, seven more than the 63 that the "long" probe is expected to report.
const QString kLongVersion = Repeat(QStringLiteral("0123456789"), 7);

} // namespace

// ---- the running executable's own version text

struct ProbeCase {
    // Used both as the generated test name and as the text gtest prints for the parameter.
    const char* name;
    const char* path;
    QString version;
    QString program = {};  // the OriginalFilename it was built with; records without one read as none
};

// gtest calls this to print a parameter in failure messages; only the name is printed, not the
// whole struct.
void PrintTo(const ProbeCase& c, std::ostream* out)
{
    *out << c.name;
}

class VersionProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(VersionProbeTest, PrintsItsOwnVersionText)
{
    // The probe runs with no arguments and must write exactly its version text to standard output.
    // Standard error is shown when the exit code is not 0.
    const ProgramRun run = RunProgram(QString::fromUtf8(GetParam().path), {});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.out), GetParam().version);
    // Read from the file by another process, the answer is the same.
    EXPECT_EQ(AppVersionOf(QString::fromUtf8(GetParam().path)), GetParam().version);
    // Every case except "english" leaves program empty, so those probes must report no
    // OriginalFilename.
    EXPECT_EQ(OriginalFileNameOf(QString::fromUtf8(GetParam().path)), GetParam().program);
}

// The last argument names each instance after its case, for example
// Probes/VersionProbeTest.PrintsItsOwnVersionText/plain.
INSTANTIATE_TEST_SUITE_P(
    Probes, VersionProbeTest,
    testing::Values(ProbeCase{"plain", VERSION_PROBE_plain, QStringLiteral("1.2.3.4")},
                    ProbeCase{"none", VERSION_PROBE_none, QString()},
                    // 63 characters: what a zero-terminated 64-character buffer holds
                    ProbeCase{"long", VERSION_PROBE_long, kLongVersion.left(63)},
                    // the 63rd byte is inside a three-byte character, which is left out whole
                    ProbeCase{"wide", VERSION_PROBE_wide, Repeat(QStringLiteral("x"), 62)},
                    ProbeCase{"quoted", VERSION_PROBE_quoted, QStringLiteral("2.0 \"beta\" \\ build")},
                    ProbeCase{"english", VERSION_PROBE_english, QStringLiteral("3.1.4.1"), QStringLiteral("Zorvik.exe")},
                    ProbeCase{"notranslation", VERSION_PROBE_notranslation, QString()},
                    ProbeCase{"dll", VERSION_PROBE_dll, QStringLiteral("1.2.3.4")},
                    ProbeCase{"vxd", VERSION_PROBE_vxd, QStringLiteral("1.2.3.4")},
                    ProbeCase{"staticlib", VERSION_PROBE_staticlib, QStringLiteral("1.2.3.4")},
                    ProbeCase{"driver", VERSION_PROBE_driver, QString()},
                    ProbeCase{"unknown", VERSION_PROBE_unknown, QString()}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(VersionRecord, QueriesOfTheRecord)
{
    const QByteArray path = QByteArrayLiteral(VERSION_PROBE_plain);
    const std::uint32_t size = GetFileVersionInfoSize(path.constData());
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfo(path.constData(), size, data.data()));
    // A buffer four bytes smaller than the reported size must be refused, not filled in part.
    std::vector<unsigned char> tooSmall(size - 4);
    EXPECT_FALSE(GetFileVersionInfo(path.constData(), size - 4, tooSmall.data()));

    const void* value = nullptr;
    std::uint32_t length = 0;
    // The root query "\\" returns the fixed part, whose length must match the struct exactly
    // before it is copied out.
    ASSERT_TRUE(VerQueryValue(data.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(version_record::FixedFileInfo));
    version_record::FixedFileInfo fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.signature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.fileType, 1u);
    // Each 32-bit word packs two parts, high half first: MS 0x0001/0x0002 and LS 0x0003/0x0004
    // give 1.2.3.4.
    EXPECT_EQ(fixed.fileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed.fileVersionLS, 0x00030004u);

    ASSERT_TRUE(VerQueryValue(data.data(), "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    std::uint32_t translation = 0;
    std::memcpy(&translation, value, sizeof translation);
    EXPECT_EQ(translation, 0x03A80804u);  // language 0804 low, code page 03A8 high

    // Sub-block names are compared without regard to case, as Windows does.
    ASSERT_TRUE(VerQueryValue(data.data(), "\\stringfileinfo\\080403a8\\fileversion", &value, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_STREQ(static_cast<const char*>(value), "1.2.3.4");
    // Another translation's table is absent. So is a key that the record never had, on the next
    // line.
    EXPECT_FALSE(VerQueryValue(data.data(), "\\StringFileInfo\\040904B0\\FileVersion", &value, &length));
    EXPECT_FALSE(VerQueryValue(data.data(), "\\StringFileInfo\\080403A8\\ProductVersion", &value, &length));
}

// ---- damaged files

// Copies of a probe whose version section is rewritten with objcopy.
class DamagedVersionTest : public testing::Test {
protected:
    // Pulls the raw bytes of the .zorvik_version section out of the plain probe. The last check
    // ties the reported record size to the section's full size, so offsets the tests compute from
    // FRecord match what the reader sees.
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        const QString extracted = FDir.filePath(QStringLiteral("record.bin"));
        const ProgramRun run = RunProgram(QStringLiteral("objcopy"), {QStringLiteral("-O"), QStringLiteral("binary"),
                                                               QStringLiteral("--only-section=.zorvik_version"),
                                                               QStringLiteral(VERSION_PROBE_plain), extracted});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        QFile file(extracted);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        FRecord = file.readAll();
        ASSERT_EQ(static_cast<std::uint32_t>(FRecord.size()), GetFileVersionInfoSize(VERSION_PROBE_plain));
    }

    // A copy of the probe whose section holds the given bytes.
    QString WithSection(const QByteArray& bytes)
    {
        // The counter is raised before use, so each call writes new files (section1.bin/probe1,
        // section2.bin/probe2, ...). Copies made earlier in the same test are never overwritten.
        const QString name = QStringLiteral("section%1.bin").arg(++FCount);
        QFile file(FDir.filePath(name));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const QString copy = FDir.filePath(QStringLiteral("probe%1").arg(FCount));
        // --update-section writes the altered probe to copy and leaves the built probe unchanged
        // for the other tests.
        const ProgramRun run = RunProgram(QStringLiteral("objcopy"),
                                   {QStringLiteral("--update-section"), QStringLiteral(".zorvik_version=") + file.fileName(),
                                    QStringLiteral(VERSION_PROBE_plain), copy});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        return copy;
    }

    // Writes little-endian, lowest byte first: 0x04B00409 at offset at becomes 09 04 B0 04. The
    // caller keeps at + 3 inside the array.
    static void PutU32(QByteArray& bytes, int at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    }

    // Removed with the fixture, taking every extracted section and rewritten copy with it.
    QTemporaryDir FDir;
    QByteArray FRecord;
    int FCount = 0;
};

// A control case: the unchanged bytes pass through the same objcopy path and still read. Failures
// in the other tests therefore come from the damage itself.
TEST_F(DamagedVersionTest, IntactCopyReadsTheVersion)
{
    EXPECT_EQ(AppVersionOf(WithSection(FRecord)), QStringLiteral("1.2.3.4"));
}

TEST_F(DamagedVersionTest, DamagedRecordsGiveNoVersionInformation)
{
    // header is where the fixed part starts. entries, just past the fixed part, is where the first
    // keyed entry starts. The damages treat offset 8 as the record length and offset 12 as the
    // entry count.
    const int header = static_cast<int>(version_record::kHeaderSize);
    const int entries = header + static_cast<int>(version_record::kFixedSize);
    const std::vector<std::pair<const char*, std::function<void(QByteArray&)>>> damages{
        {"magic", [](QByteArray& b) { b[0] = 'X'; }},
        {"length beyond the section", [&](QByteArray& b) { PutU32(b, 8, static_cast<std::uint32_t>(b.size()) + 4); }},
        {"length cutting the last entry", [&](QByteArray& b) { PutU32(b, 8, static_cast<std::uint32_t>(b.size()) - 1); }},
        {"length below the fixed part", [&](QByteArray& b) { PutU32(b, 8, 8); }},
        {"huge length", [&](QByteArray& b) { PutU32(b, 8, 0xFFFFFFF0u); }},
        {"more entries than there are", [&](QByteArray& b) { PutU32(b, 12, 3); }},
        {"fixed signature", [&](QByteArray& b) { PutU32(b, header, 0); }},
        {"key without its zero", [&](QByteArray& b) {
             // The entry's first two bytes give its key size, little-endian. The key starts four
             // bytes later, so its last byte, the zero, is at entries + 4 + keySize - 1. With
             // keySize 12 that is entries + 15.
             const int keySize = static_cast<unsigned char>(b[entries]) | static_cast<unsigned char>(b[entries + 1]) << 8;
             b[entries + 4 + keySize - 1] = 'x';
         }},
        {"key running past the record", [&](QByteArray& b) { b[entries] = '\xFF'; b[entries + 1] = '\xFF'; }},
        {"cut to the header", [&](QByteArray& b) { b.truncate(header); }},
    };
    // Each damage starts from a fresh copy of FRecord, so damages never stack. The name goes into
    // any failure message.
    for (const auto& [name, damage] : damages) {
        QByteArray bytes = FRecord;
        damage(bytes);
        const QString copy = WithSection(bytes);
        // A damaged record must fail as a whole: zero size and no version text, not a partial
        // read.
        EXPECT_EQ(GetFileVersionInfoSize(QFile::encodeName(copy).constData()), 0u) << name;
        EXPECT_EQ(AppVersionOf(copy), QString()) << name;
    }
}

TEST_F(DamagedVersionTest, TranslationThatNamesNoStringTable)
{
    // The table names 0409/04B0 while the strings stay under 080403A8.
    QByteArray bytes = FRecord;
    // The value sits immediately after the key inside the section bytes, so the key is found by
    // searching for its text.
    const int translation = bytes.indexOf(QByteArrayLiteral("\\VarFileInfo\\Translation"));
    ASSERT_GT(translation, 0);
    PutU32(bytes, translation + static_cast<int>(sizeof version_record::kTranslationKey), 0x04B00409u);
    const QString copy = WithSection(bytes);
    // The record itself still parses, so the empty version comes only from the translation
    // matching no string table.
    EXPECT_GT(GetFileVersionInfoSize(QFile::encodeName(copy).constData()), 0u);
    EXPECT_EQ(AppVersionOf(copy), QString());
}

TEST_F(DamagedVersionTest, FilesWithoutTheSection)
{
    const QString removed = FDir.filePath(QStringLiteral("removed"));
    const ProgramRun run = RunProgram(QStringLiteral("objcopy"), {QStringLiteral("--remove-section=.zorvik_version"),
                                                           QStringLiteral(VERSION_PROBE_plain), removed});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QFile original(QStringLiteral(VERSION_PROBE_plain));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray whole = original.readAll();
    // A missing file and a directory must also give zero size and no text, not an error.
    QStringList files{removed, FDir.filePath(QStringLiteral("missing")), FDir.path()};
    // Cut copies lose the section headers at the end of the file.
    for (const qsizetype size : {qsizetype(0), qsizetype(16), qsizetype(64), whole.size() / 2, whole.size() - 1}) {
        const QString cut = FDir.filePath(QStringLiteral("cut%1").arg(size));
        QFile file(cut);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(whole.left(size));
        files << cut;
    }
    const QString text = FDir.filePath(QStringLiteral("text"));
    QFile textFile(text);
    ASSERT_TRUE(textFile.open(QIODevice::WriteOnly));
    // A plain text file repeated 100 times, long enough that its size is not what rules it out.
    textFile.write(Repeat(QStringLiteral("ZVKVERS1 not an executable\n"), 100).toUtf8());
    textFile.close();
    files << text;

    // Each path, whatever way it fails, must report the same as a file without the section: size 0
    // and no text.
    for (const QString& path : files) {
        EXPECT_EQ(GetFileVersionInfoSize(QFile::encodeName(path).constData()), 0u) << path.toStdString();
        EXPECT_EQ(AppVersionOf(path), QString()) << path.toStdString();
    }
}

// ---- the volume serial

// The serial as Python and blkid see it: the low word of the file system ID from os.statvfs; where
// that ID is the device number (XFS, f2fs, pseudo file systems), the device's UUID folded as ext4
// folds it into its ID, when the device has one (probed afresh: a loop device used before keeps
// its old UUID in blkid's cache).
constexpr char kSerialScript[] = R"(import os, subprocess, sys
fsid, device = os.statvfs(sys.argv[1]).f_fsid, os.stat(sys.argv[1]).st_dev
serial = fsid & 0xFFFFFFFF
node = '/sys/dev/block/%d:%d' % (os.major(device), os.minor(device))
if fsid == device and os.path.exists(node):
    name = '/dev/' + os.path.basename(os.path.realpath(node))
    uuid = subprocess.run(['blkid', '-p', '-s', 'UUID', '-o', 'value', name], capture_output=True, text=True).stdout.strip()
    if len(uuid.replace('-', '')) == 32:
        b = bytes.fromhex(uuid.replace('-', ''))
        serial = int.from_bytes(bytes(b[i] ^ b[8 + i] for i in range(4)), 'little')
print(serial))";

// Runs the script above with python3. trimmed drops the newline that print adds. A non-zero exit
// or output that is not a number gives nullopt.
std::optional<quint32> PythonVolumeSerial(const QString& path)
{
    const ProgramRun run = RunProgram(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kSerialScript), path});
    if (run.exitCode != 0)
        return std::nullopt;
    bool ok = false;
    const quint32 value = run.out.trimmed().toUInt(&ok);
    return ok ? std::optional<quint32>(value) : std::nullopt;
}

TEST(VolumeSerial, FileSystemIdOrItsFoldedUuid)
{
    // Each path must produce a Python answer; a missing answer aborts the test rather than passing
    // as a match of nullopt.
    for (const char* path : {"/", "/proc", "/tmp", "/dev"}) {
        const std::optional<quint32> expected = PythonVolumeSerial(QString::fromLatin1(path));
        ASSERT_TRUE(expected.has_value()) << path;
        EXPECT_EQ(os::VolumeSerialNumber(path), expected) << path;
    }
    // A path that does not exist has no serial at all, not 0.
    EXPECT_EQ(os::VolumeSerialNumber("/no/such/directory"), std::nullopt);
}

TEST(VolumeSerial, TextOfTheRootFileSystem)
{
    const std::optional<quint32> expected = PythonVolumeSerial(QStringLiteral("/"));
    ASSERT_TRUE(expected.has_value());
    // The text form is the decimal number of the root file system's serial.
    EXPECT_EQ(GetVolumeSerial(), QString::number(*expected));
}

// A file system made in an image file and mounted through a loop device (needs root and the
// file system's mkfs; skips otherwise), unmounted when the object ends.
class MountedImage {
public:
    // Any failure sets FSkip and returns early, leaving FMounted false so the destructor does not
    // try to unmount.
    MountedImage(const QString& type, const QString& uuid)
    {
        // Looks only in /usr/sbin and /sbin, not in PATH.
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.") + type,
                                                            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (geteuid() != 0 || mkfs.isEmpty() || !FDir.isValid()) {
            FSkip = "needs root and mkfs." + type.toStdString();
            return;
        }
        const QString image = FDir.filePath(QStringLiteral("image"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(320 * 1024 * 1024)) {  // sparse; XFS needs 300 MB
            FSkip = "no room for an image";
            return;
        }
        file.close();
        // XFS takes its UUID through -m uuid= and forces with -f; the other types take -U and -F.
        // Forcing lets mkfs write to a regular file.
        const QStringList options = type == QLatin1String("xfs")
                                        ? QStringList{QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("-m"), QStringLiteral("uuid=") + uuid}
                                        : QStringList{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-U"), uuid};
        const ProgramRun made = RunProgram(mkfs, options + QStringList{image});
        FMountPoint = FDir.filePath(QStringLiteral("mnt"));
        QDir().mkpath(FMountPoint);
        // When mkfs fails, its own result stands in for the mount. The exit check below then
        // fails, and the skip message carries mkfs's error output.
        const ProgramRun mounted = made.exitCode == 0
            ? RunProgram(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,ro"), image, FMountPoint})
            : made;
        if (mounted.exitCode != 0) {
            FSkip = "cannot make and mount the image: " + (made.err + mounted.err).toStdString();
            return;
        }
        FMounted = true;
    }
    // Runs before the members are destroyed, so the image is unmounted before FDir deletes the
    // directory holding it.
    ~MountedImage()
    {
        if (FMounted)
            RunProgram(QStringLiteral("umount"), {FMountPoint});
    }
    const std::string& Skip() const { return FSkip; }
    // Encoded to local 8-bit bytes for the char* interfaces the tests call.
    QByteArray MountPoint() const { return QFile::encodeName(FMountPoint); }

private:
    QTemporaryDir FDir;
    QString FMountPoint;
    std::string FSkip;
    bool FMounted = false;
};

struct ImageCase {
    const char* type;
    const char* uuid;
    quint32 serial;
};

void PrintTo(const ImageCase& c, std::ostream* out)
{
    *out << c.type;
}

class VolumeSerialOfImage : public testing::TestWithParam<ImageCase> {};

// ext4 folds its UUID into its file system ID, and that stays the serial; XFS reports the loop
// device's number, and the serial is its UUID folded the same way.
TEST_P(VolumeSerialOfImage, TheUuidFoldedAsExt4FoldsIt)
{
    // The image stays mounted until this object goes out of scope at the end of the test.
    const MountedImage image(QString::fromLatin1(GetParam().type), QString::fromLatin1(GetParam().uuid));
    if (!image.Skip().empty())
        GTEST_SKIP() << image.Skip();
    EXPECT_EQ(os::VolumeSerialNumber(image.MountPoint().constData()), GetParam().serial);
    // The serial that the test of the machine's own file systems expects, worked out the same way.
    EXPECT_EQ(PythonVolumeSerial(QString::fromLocal8Bit(image.MountPoint())), GetParam().serial);
}

// Folding XORs the UUID's first four bytes with bytes 8 to 11 and reads the result little-endian.
// 00 11 22 33 ^ 88 99 AA BB gives 88 88 88 88, so 0x88888888. 57 7A B4 05 ^ 8D 83 23 F4 gives DA
// F9 97 F1, so 0xF197F9DA.
INSTANTIATE_TEST_SUITE_P(Table, VolumeSerialOfImage,
                         testing::Values(ImageCase{"ext4", "00112233-4455-6677-8899-aabbccddeeff", 0x88888888u},
                                         ImageCase{"xfs", "00112233-4455-6677-8899-aabbccddeeff", 0x88888888u},
                                         ImageCase{"xfs", "577ab405-3560-480e-8d83-23f4a61ffe68", 0xF197F9DAu}));
