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
    EXPECT_EQ(targets, (QList<QByteArray>{kClientPath, kClientPath + ".minisig", kUpdaterPath, kUpdaterPath + ".minisig"}));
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
