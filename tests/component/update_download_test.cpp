#include "minisign_tool.h"
#include "process_test_support.h"
#include "quiet_log_scope.h"
#include "test_http_server.h"
#include "update_checks.h"
#include "update_download.h"
#include "os/process.h"
#include "product/product.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <optional>

#include <sys/resource.h>

namespace {

const QByteArray kClientPath = "/brevmontvip/appupdate/ZorvikUP.zip";
const QByteArray kUpdaterPath = "/brevmontvip/appupdate/ZorvikpatchUP.zip";
const QByteArray kInstalledClient = "installed client, version 1";
const QByteArray kOldUpdater = "old updater";
const QByteArray kPortalPage = "<html><head><title>Sign in to the network</title></head><body>Welcome</body></html>";

// Executables of this machine, built with version records that name them as the client or the
// updater; this test program is version 5.0.0.0.
const QString kNewerProgram = QStringLiteral(VERSION_PROBE_newer);
const QString kSameVersionProgram = QStringLiteral(VERSION_PROBE_same);
const QString kOlderProgram = QStringLiteral(VERSION_PROBE_english);
const QString kUpdaterProgram = QStringLiteral(VERSION_PROBE_updater);
const QString kOlderUpdaterProgram = QStringLiteral(VERSION_PROBE_older_updater);
const QString kUnversionedProgram = QStringLiteral(VERSION_PROBE_none);

// The program built for another machine: the header's e_machine says AArch64.
QByteArray ForAnotherMachine(QByteArray elf)
{
    elf[18] = char(183);
    elf[19] = 0;
    return elf;
}

// The program marked as built for the other ELF class: e_type and e_machine lie where they lie
// in both classes.
QByteArray OfAnotherClass(QByteArray elf)
{
    elf[4] = char(elf[4] == 2 ? 1 : 2);
    return elf;
}

// The program marked as of the other byte order, its type and machine written in that order, so
// that only the byte order differs.
QByteArray OfAnotherByteOrder(QByteArray elf)
{
    elf[5] = char(elf[5] == 1 ? 2 : 1);
    std::swap(elf[16], elf[17]);
    std::swap(elf[18], elf[19]);
    return elf;
}

QString Name(const QByteArray& path)
{
    return QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1));
}

// A download directory of the service host, the current directory of the client, and keys.
// Members are open to the case tables, which arrange the site or the directory.
class UpdateDownload : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(FKeys.isValid());
        ASSERT_TRUE(FLog.Ready());
        FSigner = MakeMinisignKey(FKeys.path(), QStringLiteral("signer"));
        FStranger = MakeMinisignKey(FKeys.path(), QStringLiteral("stranger"));
        FClient = ReadFile(kNewerProgram);
        FUpdater = ReadFile(kUpdaterProgram);
        ASSERT_FALSE(FClient.isEmpty());
        ASSERT_NE(FClient, FUpdater);
        Publish(kClientPath, FClient, FSigner);
        Publish(kUpdaterPath, FUpdater, FSigner);
        FServer.route("/brevmontvip/appupdate/", [this](const TestHttpServer::Request& request) {
            if (FPortal)
                return Page(200, kPortalPage);
            return FSite.value(request.target, Page(404, "<html><body>Not found</body></html>"));
        });
        WriteFile(product::kClientFile, kInstalledClient);
    }

    static TestHttpServer::Response Page(int status, const QByteArray& body)
    {
        TestHttpServer::Response r;
        r.status = status;
        r.body = body;
        return r;
    }

    static TestHttpServer::Response Binary(const QByteArray& body)
    {
        TestHttpServer::Response r;
        r.contentType = "application/x-zip-compressed";
        r.body = body;
        return r;
    }

    // Publishes bytes at path with a signature made for the file name signedAs (by default the
    // name it is published under, as minisign writes it).
    void Publish(const QByteArray& path, const QByteArray& bytes, const MinisignKey& key, QString signedAs = {})
    {
        if (signedAs.isEmpty())
            signedAs = Name(path);
        FSite[path] = Binary(bytes);
        FSite[path + ".minisig"] = Binary(MinisignSign(key, bytes, FKeys.path(), false, nullptr, signedAs));
    }

    bool Run(QString* why = nullptr)
    {
        rlimit saved{};
        if (FFileSizeLimit) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit limited = saved;
            limited.rlim_cur = *FFileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        const bool placed = DownloadAndPlaceUpdate(FServer.base() + QStringLiteral("/brevmontvip/"), FSigner.publicLine, why);
        if (FFileSizeLimit)
            ::setrlimit(RLIMIT_FSIZE, &saved);
        return placed;
    }

    QString AppUpdateUrl() const { return FServer.base() + QStringLiteral("/brevmontvip/appupdate/"); }

    static bool IsExecutableFile(const QString& name)
    {
        const QFileInfo info(name);
        return info.isFile() && (info.permissions() & QFileDevice::ExeOwner) && (info.permissions() & QFileDevice::ExeOther);
    }

    // Names in the current directory other than the client's own files.
    static QStringList Leftovers()
    {
        QStringList names = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll(product::kClientFile);
        names.removeAll(product::kNewClientFile);
        names.removeAll(product::kUpdaterFile);
        names.removeAll(QStringLiteral("log"));
        return names;
    }

    QTemporaryDir FKeys;
    QuietLogScope FLog;  // the client's current directory, with its log folder
    std::optional<rlim_t> FFileSizeLimit;
    MinisignKey FSigner;
    MinisignKey FStranger;
    QByteArray FClient;
    QByteArray FUpdater;
    QMap<QByteArray, TestHttpServer::Response> FSite;
    bool FPortal = false;
    TestHttpServer FServer;
};

// ---- Success, from several starting states of the directory.

struct StartCase {
    const char* name;
    bool oldUpdater;
    bool staleNewClient;
    bool leftoverParts = false;    // of an interrupted attempt
    bool recordedUpdater = false;  // the installed updater carries a record of the offered one's version
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateDownloadSuccess : public UpdateDownload, public ::testing::WithParamInterface<StartCase> {};

TEST_P(UpdateDownloadSuccess, PlacesBothProgramsComplete)
{
    if (GetParam().oldUpdater) {
        WriteFile(product::kUpdaterFile, kOldUpdater);
    }
    if (GetParam().staleNewClient) {
        WriteFile(product::kNewClientFile, "left from an earlier attempt");
    }
    if (GetParam().leftoverParts) {
        WriteFile(product::kNewClientFile + QStringLiteral(".part"), "half a client");
        WriteFile(product::kUpdaterFile + QStringLiteral(".part"), "half an updater");
    }
    if (GetParam().recordedUpdater) {
        WriteFile(product::kUpdaterFile, FUpdater);
    }

    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();
    EXPECT_TRUE(why.isEmpty());

    EXPECT_EQ(ReadFile(product::kNewClientFile), FClient);
    EXPECT_EQ(ReadFile(product::kUpdaterFile), FUpdater);
    EXPECT_TRUE(IsExecutableFile(product::kNewClientFile));
    EXPECT_TRUE(IsExecutableFile(product::kUpdaterFile));
    EXPECT_EQ(ReadFile(product::kClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
    EXPECT_EQ(FLog.LogText(), QString());
}

INSTANTIATE_TEST_SUITE_P(Starts, UpdateDownloadSuccess,
                         ::testing::Values(StartCase{"FirstUpdate", false, false}, StartCase{"OldUpdater", true, false},
                                           StartCase{"StaleNewClientIsOverwritten", true, true},
                                           StartCase{"LeftoverPartFilesAreReplaced", true, false, true},
                                           StartCase{"UpdaterAsOldAsTheInstalledOne", false, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateDownload, AsksForBothProgramsAndSignaturesWithTheClientsHeaders)
{
    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();
    const QList<TestHttpServer::Request> requests = FServer.requests();
    QList<QByteArray> targets;
    for (const TestHttpServer::Request& r : requests) {
        targets.append(r.target);
        EXPECT_EQ(r.method, QByteArray("GET"));
        EXPECT_EQ(r.headers.value("accept"), QByteArray("text/html, */*"));
        EXPECT_EQ(r.headers.value("user-agent"), QByteArray("Mozilla/3.0 (compatible; Indy Library)"));
        EXPECT_EQ(r.raw.toLower().count("\naccept:"), 1);
    }
    // Each signature before its program: a host without signatures fails before the large files.
    EXPECT_EQ(targets, (QList<QByteArray>{kClientPath + ".minisig", kClientPath, kUpdaterPath + ".minisig", kUpdaterPath}));
}

TEST_F(UpdateDownload, AcceptsThePlainSignatureFormReadBackFromTheFile)
{
    FSite[kClientPath + ".minisig"] = Binary(MinisignSign(FSigner, FClient, FKeys.path(), true, nullptr, QStringLiteral("ZorvikUP.zip")));
    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();
    EXPECT_EQ(ReadFile(product::kNewClientFile), FClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

TEST_F(UpdateDownload, ReportsProgressAndStopsWhenCancelled)
{
    FSite[kClientPath].repeatTo = 64 << 20;
    FSite[kClientPath].body = FClient.left(65536);
    FSite[kClientPath].bytesPerSecond = 4 << 20;
    std::atomic<bool> cancel{false};
    QList<UpdateProgress> seen;
    UpdateOptions options;
    options.cancel = &cancel;
    options.progress = [&](const UpdateProgress& p) {
        seen.append(p);
        if (p.received >= (1 << 20))
            cancel = true;
    };
    QString why;
    bool cancelled = false;
    EXPECT_FALSE(DownloadAndPlaceUpdate(FServer.base() + QStringLiteral("/brevmontvip/"), FSigner.publicLine, &why, options, &cancelled));
    EXPECT_TRUE(cancelled) << why.toStdString();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last().file, QStringLiteral("ZorvikUP.zip"));
    EXPECT_EQ(seen.last().total, 64 << 20);
    EXPECT_GE(seen.last().received, 1 << 20);
    EXPECT_LT(seen.last().received, 8 << 20);  // it stopped long before the end
    EXPECT_FALSE(QFileInfo::exists(product::kNewClientFile));
    EXPECT_EQ(Leftovers(), QStringList());
    EXPECT_TRUE(FServer.requestsTo(kUpdaterPath).isEmpty());
}

TEST_F(UpdateDownload, HostWithoutSignaturesFailsBeforeAnyProgramIsTransferred)
{
    FSite.remove(kClientPath + ".minisig");
    FSite.remove(kUpdaterPath + ".minisig");
    EXPECT_FALSE(Run());
    QList<QByteArray> targets;
    for (const TestHttpServer::Request& r : FServer.requests())
        targets.append(r.target);
    EXPECT_EQ(targets, QList<QByteArray>{kClientPath + ".minisig"});
}

// ---- Failures before anything is placed: the directory is as it was.

struct FailureCase {
    const char* name;
    std::function<void(UpdateDownload&)> arrange;
    // What the quiet log record says after "Update failed: " and the download folder's address.
    const char* logged;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateDownloadFailure : public UpdateDownload, public ::testing::WithParamInterface<FailureCase> {};

void CutInHalf(TestHttpServer::Response& r)
{
    r.cutAfter = r.body.size() / 2;
}

const FailureCase kFailures[] = {
    {"ClientNotFound", [](UpdateDownload& t) { t.FSite[kClientPath].status = 404; }, "ZorvikUP.zip: HTTP status 404"},
    {"ClientServerError", [](UpdateDownload& t) { t.FSite[kClientPath].status = 500; }, "ZorvikUP.zip: HTTP status 500"},
    {"ClientCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kClientPath]); },
     "ZorvikUP.zip: transfer closed with "},
    {"PortalPageInsteadOfPrograms", [](UpdateDownload& t) { t.FPortal = true; },
     "ZorvikUP.zip: signature check: the signature file is not in minisign's format"},
    {"ClientSignedByAnotherKey", [](UpdateDownload& t) { t.Publish(kClientPath, t.FClient, t.FStranger); },
     "ZorvikUP.zip: signature check: the signature was made with another key"},
    {"ClientReplacedUnderItsSignature", [](UpdateDownload& t) { t.FSite[kClientPath].body = t.FUpdater; },
     "ZorvikUP.zip: signature check: the signature does not match the data"},
    {"ClientSignatureMissing", [](UpdateDownload& t) { t.FSite.remove(kClientPath + ".minisig"); },
     "ZorvikUP.zip.minisig: HTTP status 404"},
    {"ClientSignatureServerError", [](UpdateDownload& t) { t.FSite[kClientPath + ".minisig"].status = 500; },
     "ZorvikUP.zip.minisig: HTTP status 500"},
    {"UpdaterNotFound", [](UpdateDownload& t) { t.FSite.remove(kUpdaterPath); }, "ZorvikpatchUP.zip: HTTP status 404"},
    {"UpdaterServerError", [](UpdateDownload& t) { t.FSite[kUpdaterPath].status = 500; },
     "ZorvikpatchUP.zip: HTTP status 500"},
    {"UpdaterCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kUpdaterPath]); },
     "ZorvikpatchUP.zip: transfer closed with "},
    {"UpdaterSignedByAnotherKey", [](UpdateDownload& t) { t.Publish(kUpdaterPath, t.FUpdater, t.FStranger); },
     "ZorvikpatchUP.zip: signature check: the signature was made with another key"},
    {"UpdaterSignatureGarbage", [](UpdateDownload& t) { t.FSite[kUpdaterPath + ".minisig"].body = kPortalPage; },
     "ZorvikpatchUP.zip: signature check: the signature file is not in minisign's format"},
    {"UpdaterSignatureCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kUpdaterPath + ".minisig"]); },
     "ZorvikpatchUP.zip.minisig: transfer closed with "},
    {"ClientCannotBeWritten", [](UpdateDownload&) { ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvik00.exe.part/x"))); },
     "ZorvikUP.zip: Zorvik00.exe.part cannot be written: File exists"},
    {"UpdaterCannotBeWritten",
     [](UpdateDownload&) { ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvikpatch.exe.part/x"))); },
     "ZorvikpatchUP.zip: Zorvikpatch.exe.part cannot be written: File exists"},
    // Both programs are signed by the right key, each served as the other.
    {"SwappedPair",
     [](UpdateDownload& t) {
         std::swap(t.FSite[kClientPath], t.FSite[kUpdaterPath]);
         std::swap(t.FSite[kClientPath + ".minisig"], t.FSite[kUpdaterPath + ".minisig"]);
     },
     "ZorvikUP.zip: signature check: the signature was made for ZorvikpatchUP.zip, not ZorvikUP.zip"},
    // Only the updater signed under the other's name: the updater's own name check refuses it.
    {"UpdaterSignedForTheClientsName",
     [](UpdateDownload& t) { t.Publish(kUpdaterPath, t.FUpdater, t.FSigner, QStringLiteral("ZorvikUP.zip")); },
     "ZorvikpatchUP.zip: signature check: the signature was made for ZorvikUP.zip, not ZorvikpatchUP.zip"},
    {"TrustedCommentWithoutFileName",
     [](UpdateDownload& t) {
         const QString file = QDir(t.FKeys.path()).filePath(QStringLiteral("ZorvikUP.zip"));
         WriteFile(file, t.FClient);
         t.FSite[kClientPath + ".minisig"]
             = UpdateDownload::Binary(MinisignSignFile(t.FSigner, file, false, nullptr, QStringLiteral("timestamp:1700000000")));
     },
     "ZorvikUP.zip: signature check: the trusted comment names no file, ZorvikUP.zip expected"},
    {"ClientSignedForAnotherFileName",
     [](UpdateDownload& t) { t.Publish(kClientPath, t.FClient, t.FSigner, QStringLiteral("ZorvikUP-1.0.6.zip")); },
     "ZorvikUP.zip: signature check: the signature was made for ZorvikUP-1.0.6.zip, not ZorvikUP.zip"},
    {"SignedTextFileAsClient",
     [](UpdateDownload& t) { t.Publish(kClientPath, "#!/bin/sh\necho installed\n", t.FSigner); },
     "ZorvikUP.zip: program check: the download is not an ELF file"},
    {"SignedTextFileAsUpdater", [](UpdateDownload& t) { t.Publish(kUpdaterPath, "Not found\n", t.FSigner); },
     "ZorvikpatchUP.zip: program check: the download is not an ELF file"},
    {"SignedClientOfAnotherMachine",
     [](UpdateDownload& t) { t.Publish(kClientPath, ForAnotherMachine(t.FClient), t.FSigner); },
     "ZorvikUP.zip: program check: the download is built for class 2, byte order 1, machine 183, this machine runs "},
    {"SignedUpdaterOfAnotherMachine",
     [](UpdateDownload& t) { t.Publish(kUpdaterPath, ForAnotherMachine(t.FUpdater), t.FSigner); },
     "ZorvikpatchUP.zip: program check: the download is built for class 2, byte order 1, machine 183"},
    {"SignedClientOfAnotherClass", [](UpdateDownload& t) { t.Publish(kClientPath, OfAnotherClass(t.FClient), t.FSigner); },
     "ZorvikUP.zip: program check: the download is built for class 1, byte order 1, machine "},
    {"SignedUpdaterOfAnotherByteOrder",
     [](UpdateDownload& t) { t.Publish(kUpdaterPath, OfAnotherByteOrder(t.FUpdater), t.FSigner); },
     "ZorvikpatchUP.zip: program check: the download is built for class 2, byte order 2, machine "},
    {"OlderSignedRelease", [](UpdateDownload& t) { t.Publish(kClientPath, ReadFile(kOlderProgram), t.FSigner); },
     "ZorvikUP.zip: version check: the download is version 3.1.4.1, older than running version 5.0.0.0"},
    // A host that offers the running version would have the client download and restart in a loop.
    {"SignedReleaseOfTheRunningVersion",
     [](UpdateDownload& t) { t.Publish(kClientPath, ReadFile(kSameVersionProgram), t.FSigner); },
     "ZorvikUP.zip: version check: the download is version 5.0.0.0, already this version"},
    {"SignedClientWithoutVersion",
     [](UpdateDownload& t) { t.Publish(kClientPath, ReadFile(kUnversionedProgram), t.FSigner); },
     "ZorvikUP.zip: program check: the download names no program, Zorvik.exe expected"},
    // Each program signed under the other's name: the signatures are right, the programs are not.
    {"ClientSignedAsTheUpdater", [](UpdateDownload& t) { t.Publish(kUpdaterPath, t.FClient, t.FSigner); },
     "ZorvikpatchUP.zip: program check: the download is Zorvik.exe, not Zorvikpatch.exe"},
    {"UpdaterSignedAsTheClient", [](UpdateDownload& t) { t.Publish(kClientPath, t.FUpdater, t.FSigner); },
     "ZorvikUP.zip: program check: the download is Zorvikpatch.exe, not Zorvik.exe"},
    {"UpdaterOlderThanTheInstalledOne",
     [](UpdateDownload& t) {
         WriteFile(product::kUpdaterFile, t.FUpdater);
         t.Publish(kUpdaterPath, ReadFile(kOlderUpdaterProgram), t.FSigner);
     },
     "ZorvikpatchUP.zip: version check: the download is version 4.9.0.0, older than installed updater version 5.0.0.0"},
    {"SignedUpdaterWithoutVersion",
     [](UpdateDownload& t) { t.Publish(kUpdaterPath, ReadFile(kUnversionedProgram), t.FSigner); },
     "ZorvikpatchUP.zip: program check: the download names no program, Zorvikpatch.exe expected"},
    // The write fails like any other instead of ending the client with SIGXFSZ, as the client's
    // start arranges.
    {"FileSizeLimitBelowTheDownload",
     [](UpdateDownload& t) {
         os::IgnoreFileSizeLimitSignal();
         t.FFileSizeLimit = rlim_t(t.FClient.size() / 2);
     },
     "ZorvikUP.zip: Zorvik00.exe.part cannot be written: File too large"},
};

TEST_P(UpdateDownloadFailure, LeavesTheDirectoryAsItWasAndLogsWhy)
{
    WriteFile(product::kUpdaterFile, kOldUpdater);
    GetParam().arrange(*this);
    const QStringList before = Leftovers();
    const QByteArray installedUpdater = ReadFile(product::kUpdaterFile);

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_FALSE(why.isEmpty());

    EXPECT_FALSE(QFileInfo::exists(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kUpdaterFile), installedUpdater);
    EXPECT_EQ(ReadFile(product::kClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), before);

    // One quiet record, no dialog.
    const QString log = FLog.LogText();
    EXPECT_EQ(log.count(QStringLiteral("----------\r\n")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Update failed: ") + AppUpdateUrl() + QString::fromUtf8(GetParam().logged)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(why)) << log.toStdString();
    EXPECT_EQ(FLog.Boxes(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Causes, UpdateDownloadFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Memory: large bodies, with a missing or a false length, pass through a bounded amount of
// memory whatever their size. The peak resident size of this process (the loopback host included)
// is measured from its high-water mark, reset before each download.

qint64 StatusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool ResetPeakResidentSize()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

struct LargeCase {
    const char* name;
    qint64 sent;       // bytes the host sends
    qint64 announced;  // its Content-Length: -1 none
    // Why it fails, after the client's address: each refusal reached by its own check. Empty: it
    // completes.
    const char* cause;
};

void PrintTo(const LargeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateDownloadLarge : public UpdateDownload, public ::testing::WithParamInterface<LargeCase> {};

constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kLargeLimit = 192 * kMiB;
constexpr qint64 kGrowthBound = 40 * kMiB;

TEST_P(UpdateDownloadLarge, KeepsMemoryBounded)
{
    const LargeCase& c = GetParam();
    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();  // warm-up: the libraries' first use is not growth
    ASSERT_TRUE(QFile::remove(product::kNewClientFile));
    // A real program of this machine at the start, so a complete download passes every check.
    QByteArray filler(int(kMiB) + 17, Qt::Uninitialized);
    for (int i = 0; i < filler.size(); ++i)
        filler[i] = char((i * 37 + 'L') % 251);
    const QByteArray pattern = FClient + filler;
    const qint64 signedSize = 128 * kMiB;
    {
        // The signed program, made on disk in pieces and signed by the minisign tool.
        QFile file(QDir(FKeys.path()).filePath(QStringLiteral("ZorvikUP.zip")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (qint64 at = 0; at < signedSize;) {
            const qint64 offset = at % pattern.size();
            const qint64 piece = qMin(pattern.size() - offset, signedSize - at);
            ASSERT_EQ(file.write(pattern.constData() + offset, piece), piece);
            at += piece;
        }
        file.close();
        FSite[kClientPath + ".minisig"] = Binary(MinisignSignFile(FSigner, file.fileName()));
        ASSERT_TRUE(QFile::remove(file.fileName()));
    }
    FSite[kClientPath].body = pattern;
    FSite[kClientPath].repeatTo = c.sent;
    FSite[kClientPath].announcedLength = c.announced;

    UpdateOptions options;
    options.maxBytes = kLargeLimit;
    ASSERT_TRUE(ResetPeakResidentSize());
    const qint64 before = StatusKiB("VmRSS");

    const bool placed = DownloadAndPlaceUpdate(FServer.base() + QStringLiteral("/brevmontvip/"), FSigner.publicLine, &why, options);
    const qint64 growth = (StatusKiB("VmHWM") - before) * 1024;

    const bool completes = QByteArray(c.cause).isEmpty();
    EXPECT_EQ(placed, completes) << why.toStdString();
    EXPECT_EQ(why.toStdString(), (completes ? QString() : AppUpdateUrl() + QString::fromLatin1(c.cause)).toStdString());
    EXPECT_LT(growth, kGrowthBound) << "peak resident size grew by " << growth / kMiB << " MiB";
    EXPECT_EQ(FServer.requests().last().target, completes ? kUpdaterPath : kClientPath);
    if (completes) {
        EXPECT_EQ(QFileInfo(product::kNewClientFile).size(), signedSize);
    } else {
        EXPECT_FALSE(QFileInfo::exists(product::kNewClientFile));
    }
    EXPECT_EQ(Leftovers(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateDownloadLarge,
    ::testing::Values(LargeCase{"WithoutLength", 128 * kMiB, -1, ""},
                      // The announced length ends the body: what comes after it is never read.
                      LargeCase{"ShorterLengthThanSent", 128 * kMiB, 100 * kMiB,
                                "ZorvikUP.zip: signature check: the signature does not match the data"},
                      // The host closes the connection 22 MiB short of what it announced.
                      LargeCase{"LongerLengthThanSent", 128 * kMiB, 150 * kMiB,
                                "ZorvikUP.zip: transfer closed with 23068672 bytes remaining to read"},
                      LargeCase{"EndlessWithoutLength", qint64(1) << 40, -1,
                                "ZorvikUP.zip: the response is larger than 201326592 bytes"},
                      LargeCase{"LengthAboveTheLimit", 128 * kMiB, kLargeLimit + 1,
                                "ZorvikUP.zip: the response announces 201326593 bytes, more than 201326592"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An old updater that cannot be removed because it is running (its file is the executable
// of a process): it stays, and the new client is placed for it to install.

TEST_F(UpdateDownload, RunningOldUpdaterStaysAndTheNewClientIsPlacedForIt)
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    ASSERT_TRUE(QFile::copy(sleep, product::kUpdaterFile));
    ASSERT_TRUE(QFile::setPermissions(product::kUpdaterFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray oldUpdater = ReadFile(product::kUpdaterFile);
    QProcess running;
    running.start(QDir::current().filePath(product::kUpdaterFile), {QStringLiteral("600")});
    ASSERT_TRUE(running.waitForStarted());

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_TRUE(why.contains(product::kUpdaterFile)) << why.toStdString();

    running.kill();
    running.waitForFinished();
    EXPECT_EQ(ReadFile(product::kUpdaterFile), oldUpdater);
    EXPECT_EQ(ReadFile(product::kNewClientFile), FClient);
    EXPECT_TRUE(IsExecutableFile(product::kNewClientFile));
    EXPECT_EQ(ReadFile(product::kClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

// ---- The updater is placed, the new client cannot be: the new updater stays, no new client.

TEST_F(UpdateDownload, ClientThatCannotBePlacedLeavesNoNewClient)
{
    WriteFile(product::kUpdaterFile, kOldUpdater);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvik00.exe/x")));

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_FALSE(QFileInfo(product::kNewClientFile).isFile());
    EXPECT_EQ(ReadFile(product::kUpdaterFile), FUpdater);
    EXPECT_TRUE(IsExecutableFile(product::kUpdaterFile));
    EXPECT_EQ(ReadFile(product::kClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

TEST(FileVersions, CompareNumberByNumber)
{
    const struct {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.0.7.0", "1.0.7.0", 0},   {"1.0.7", "1.0.7.0", 0},      {"1.0.10.0", "1.0.9.0", 1},
        {"1.0.6.9", "1.0.7.0", -1},  {"01.0.7.0", "1.0.7.0", 0},   {"2", "1.99.99.99", 1},
        {"99999999999999999999", "1", 1}, {"", "1.0.7.0", std::nullopt}, {"1.0.7.0", "1..7.0", std::nullopt},
        {"2.0 beta", "1.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareFileVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order) << c.a << " vs " << c.b;
}

} // namespace
