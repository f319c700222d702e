#include "minisign_tool.h"
#include "process_test_support.h"
#include "test_http_server.h"
#include "update_download.h"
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

namespace {

const QByteArray kClientPath = "/brevmontvip/appupdate/ZorvikUP.zip";
const QByteArray kUpdaterPath = "/brevmontvip/appupdate/ZorvikpatchUP.zip";
const QByteArray kInstalledClient = "installed client, version 1";
const QByteArray kOldUpdater = "old updater";
const QByteArray kPortalPage = "<html><head><title>Sign in to the network</title></head><body>Welcome</body></html>";

QByteArray Program(char seed, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 37 + seed) % 251));
    return bytes;
}

// A download directory of the service host, the current directory of the client, and keys.
// Members are open to the case tables, which arrange the site or the directory.
class UpdateDownload : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(FKeys.isValid());
        ASSERT_TRUE(FWork.isValid());
        FSigner = MakeMinisignKey(FKeys.path(), QStringLiteral("signer"));
        FStranger = MakeMinisignKey(FKeys.path(), QStringLiteral("stranger"));
        FClient = Program('c', 300000);
        FUpdater = Program('u', 120000);
        Publish(kClientPath, FClient, FSigner);
        Publish(kUpdaterPath, FUpdater, FSigner);
        FServer.route("/brevmontvip/appupdate/", [this](const TestHttpServer::Request& request) {
            if (FPortal)
                return Page(200, kPortalPage);
            return FSite.value(request.target, Page(404, "<html><body>Not found</body></html>"));
        });
        FPreviousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FWork.path()));
        WriteFile(product::ClientFile, kInstalledClient);
    }

    void TearDown() override { QDir::setCurrent(FPreviousDir); }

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

    void Publish(const QByteArray& path, const QByteArray& bytes, const MinisignKey& key)
    {
        FSite[path] = Binary(bytes);
        FSite[path + ".minisig"] = Binary(MinisignSign(key, bytes, FKeys.path()));
    }

    bool Run(QString* why = nullptr)
    {
        return DownloadAndPlaceUpdate(FServer.base() + QStringLiteral("/brevmontvip/"), FSigner.publicLine, why);
    }

    static bool IsExecutableFile(const QString& name)
    {
        const QFileInfo info(name);
        return info.isFile() && (info.permissions() & QFileDevice::ExeOwner) && (info.permissions() & QFileDevice::ExeOther);
    }

    // Names in the current directory other than the client's own files.
    static QStringList Leftovers()
    {
        QStringList names = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll(product::ClientFile);
        names.removeAll(product::NewClientFile);
        names.removeAll(product::UpdaterFile);
        return names;
    }

    QTemporaryDir FKeys;
    QTemporaryDir FWork;
    QString FPreviousDir;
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
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateDownloadSuccess : public UpdateDownload, public ::testing::WithParamInterface<StartCase> {};

TEST_P(UpdateDownloadSuccess, PlacesBothProgramsComplete)
{
    if (GetParam().oldUpdater) {
        WriteFile(product::UpdaterFile, kOldUpdater);
    }
    if (GetParam().staleNewClient) {
        WriteFile(product::NewClientFile, "left from an earlier attempt");
    }

    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();
    EXPECT_TRUE(why.isEmpty());

    EXPECT_EQ(ReadFile(product::NewClientFile), FClient);
    EXPECT_EQ(ReadFile(product::UpdaterFile), FUpdater);
    EXPECT_TRUE(IsExecutableFile(product::NewClientFile));
    EXPECT_TRUE(IsExecutableFile(product::UpdaterFile));
    EXPECT_EQ(ReadFile(product::ClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Starts, UpdateDownloadSuccess,
                         ::testing::Values(StartCase{"FirstUpdate", false, false}, StartCase{"OldUpdater", true, false},
                                           StartCase{"StaleNewClientIsOverwritten", true, true}),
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
    FSite[kClientPath + ".minisig"] = Binary(MinisignSign(FSigner, FClient, FKeys.path(), true));
    QString why;
    ASSERT_TRUE(Run(&why)) << why.toStdString();
    EXPECT_EQ(ReadFile(product::NewClientFile), FClient);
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
    EXPECT_FALSE(QFileInfo::exists(product::NewClientFile));
    EXPECT_EQ(Leftovers(), QStringList());
    EXPECT_TRUE(FServer.requestsTo(kUpdaterPath).isEmpty());
}

// ---- Failures before anything is placed: the directory is as it was.

struct FailureCase {
    const char* name;
    std::function<void(UpdateDownload&)> arrange;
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
    {"ClientNotFound", [](UpdateDownload& t) { t.FSite[kClientPath].status = 404; }},
    {"ClientServerError", [](UpdateDownload& t) { t.FSite[kClientPath].status = 500; }},
    {"ClientCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kClientPath]); }},
    {"PortalPageInsteadOfPrograms", [](UpdateDownload& t) { t.FPortal = true; }},
    {"ClientSignedByAnotherKey", [](UpdateDownload& t) { t.Publish(kClientPath, t.FClient, t.FStranger); }},
    {"ClientReplacedUnderItsSignature", [](UpdateDownload& t) { t.FSite[kClientPath].body = t.FUpdater; }},
    {"ClientSignatureMissing", [](UpdateDownload& t) { t.FSite.remove(kClientPath + ".minisig"); }},
    {"ClientSignatureServerError", [](UpdateDownload& t) { t.FSite[kClientPath + ".minisig"].status = 500; }},
    {"UpdaterNotFound", [](UpdateDownload& t) { t.FSite.remove(kUpdaterPath); }},
    {"UpdaterServerError", [](UpdateDownload& t) { t.FSite[kUpdaterPath].status = 500; }},
    {"UpdaterCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kUpdaterPath]); }},
    {"UpdaterSignedByAnotherKey", [](UpdateDownload& t) { t.Publish(kUpdaterPath, t.FUpdater, t.FStranger); }},
    {"UpdaterSignatureGarbage", [](UpdateDownload& t) { t.FSite[kUpdaterPath + ".minisig"].body = kPortalPage; }},
    {"UpdaterSignatureCutMidBody", [](UpdateDownload& t) { CutInHalf(t.FSite[kUpdaterPath + ".minisig"]); }},
    {"ClientCannotBeWritten", [](UpdateDownload&) { ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvik00.exe.part/x"))); }},
    {"UpdaterCannotBeWritten", [](UpdateDownload&) { ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvikpatch.exe.part/x"))); }},
};

TEST_P(UpdateDownloadFailure, LeavesTheDirectoryAsItWas)
{
    WriteFile(product::UpdaterFile, kOldUpdater);
    GetParam().arrange(*this);
    const QStringList before = Leftovers();

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_FALSE(why.isEmpty());

    EXPECT_FALSE(QFileInfo::exists(product::NewClientFile));
    EXPECT_EQ(ReadFile(product::UpdaterFile), kOldUpdater);
    EXPECT_EQ(ReadFile(product::ClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), before);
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
    bool completes;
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
    ASSERT_TRUE(QFile::remove(product::NewClientFile));
    const QByteArray pattern = Program('L', int(kMiB) + 17);
    const qint64 signedSize = 128 * kMiB;
    {
        // The signed program, made on disk in pieces and signed by the minisign tool.
        QFile file(QDir(FKeys.path()).filePath(QStringLiteral("large")));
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

    EXPECT_EQ(placed, c.completes) << why.toStdString();
    EXPECT_LT(growth, kGrowthBound) << "peak resident size grew by " << growth / kMiB << " MiB";
    EXPECT_EQ(FServer.requests().last().target, c.completes ? kUpdaterPath : kClientPath);
    if (c.completes) {
        EXPECT_EQ(QFileInfo(product::NewClientFile).size(), signedSize);
    } else {
        EXPECT_FALSE(QFileInfo::exists(product::NewClientFile));
    }
    EXPECT_EQ(Leftovers(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateDownloadLarge,
    ::testing::Values(LargeCase{"WithoutLength", 128 * kMiB, -1, true},
                      LargeCase{"ShorterLengthThanSent", 128 * kMiB, 100 * kMiB, false},
                      LargeCase{"LongerLengthThanSent", 128 * kMiB, 150 * kMiB, false},
                      LargeCase{"EndlessWithoutLength", qint64(1) << 40, -1, false},
                      LargeCase{"LengthAboveTheLimit", 128 * kMiB, kLargeLimit + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An old updater that cannot be removed because it is running (its file is the executable
// of a process): it stays, and the new client is placed for it to install.

TEST_F(UpdateDownload, RunningOldUpdaterStaysAndTheNewClientIsPlacedForIt)
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    ASSERT_TRUE(QFile::copy(sleep, product::UpdaterFile));
    ASSERT_TRUE(QFile::setPermissions(product::UpdaterFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray oldUpdater = ReadFile(product::UpdaterFile);
    QProcess running;
    running.start(QDir::current().filePath(product::UpdaterFile), {QStringLiteral("600")});
    ASSERT_TRUE(running.waitForStarted());

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_TRUE(why.contains(product::UpdaterFile)) << why.toStdString();

    running.kill();
    running.waitForFinished();
    EXPECT_EQ(ReadFile(product::UpdaterFile), oldUpdater);
    EXPECT_EQ(ReadFile(product::NewClientFile), FClient);
    EXPECT_TRUE(IsExecutableFile(product::NewClientFile));
    EXPECT_EQ(ReadFile(product::ClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

// ---- The updater is placed, the new client cannot be: the new updater stays, no new client.

TEST_F(UpdateDownload, ClientThatCannotBePlacedLeavesNoNewClient)
{
    WriteFile(product::UpdaterFile, kOldUpdater);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("Zorvik00.exe/x")));

    QString why;
    EXPECT_FALSE(Run(&why));
    EXPECT_FALSE(QFileInfo(product::NewClientFile).isFile());
    EXPECT_EQ(ReadFile(product::UpdaterFile), FUpdater);
    EXPECT_TRUE(IsExecutableFile(product::UpdaterFile));
    EXPECT_EQ(ReadFile(product::ClientFile), kInstalledClient);
    EXPECT_EQ(Leftovers(), QStringList());
}

} // namespace
