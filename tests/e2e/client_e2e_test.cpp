// Zorvik.exe as a process in a scratch program directory, against the demo service host, with
// its real windows on the display: sign-in, the single-instance guard and an unfinished update.
#include "process_test_support.h"
#include "product/product.h"
#include "zorvik_process.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace e2e;

namespace {
class ClientProgram : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.Problem().isEmpty()) << install.Problem().toStdString();
        const QString problem = host.Start();
        ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    }

    // What the programs and the host said, for failure messages.
    std::string Diagnostics() const
    {
        return ("host log:\n" + host.Log() + "\n" + install.ClientOutput()).toStdString();
    }

    // Starts the client and waits until its login window shows the welcome page.
    std::optional<screen::Window> StartToLogin(ChildProcess& client)
    {
        if (!install.StartClient(client))
            return std::nullopt;
        const int before = host.Count("GET", kWelcomePage);
        if (!host.WaitFor("GET", kWelcomePage, before + 1))
            return std::nullopt;
        return screen::WaitFor(screen::kLoginWindow, client.Pid());
    }

    Installation install;
    ServiceHost host;
};

struct PasswordCase {
    const char* name;
    const char* typed;
    bool signsIn;
};

void PrintTo(const PasswordCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignIn : public ClientProgram, public testing::WithParamInterface<PasswordCase> {};

TEST_P(SignIn, TypedPasswordDecidesWhetherTheSystemPageOpens)
{
    ChildProcess client;
    const auto login = StartToLogin(client);
    ASSERT_TRUE(login) << Diagnostics();
    EXPECT_EQ(host.Count("GET", kSystemPage), 0);

    ASSERT_TRUE(screen::Type(*login, QString::fromUtf8(GetParam().typed)));
    ASSERT_TRUE(screen::Keys(*login, {"Return"}));

    if (GetParam().signsIn) {
        ASSERT_TRUE(host.WaitFor("GET", kSystemPage)) << Diagnostics();
        EXPECT_TRUE(client.Running());
        return;
    }
    const auto box = screen::WaitFor(screen::kErrorBox, client.Pid());
    ASSERT_TRUE(box) << Diagnostics();
    ASSERT_TRUE(screen::Keys(*box, {"Return"}));
    // The login window stays; the password box still holds the wrong text, so a retry is typed
    // after clearing it.
    ASSERT_TRUE(screen::WaitFor(screen::kLoginWindow, client.Pid()));
    ASSERT_TRUE(screen::Keys(*login, {"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(screen::Type(*login, QStringLiteral("demo123")));
    ASSERT_TRUE(screen::Keys(*login, {"Return"}));
    ASSERT_TRUE(host.WaitFor("GET", kSystemPage)) << Diagnostics();
    EXPECT_EQ(host.Count("GET", kSystemPage), 1);
    EXPECT_TRUE(client.Running());
}

INSTANTIATE_TEST_SUITE_P(Passwords, SignIn,
                         testing::Values(PasswordCase{"DemoPassword", "demo123", true},
                                         PasswordCase{"WrongCase", "DEMO123", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientProgram, SecondStartIsRefusedWhileTheFirstRuns)
{
    ChildProcess first;
    const auto login = StartToLogin(first);
    ASSERT_TRUE(login) << Diagnostics();

    ChildProcess second;
    ASSERT_TRUE(install.StartClient(second));
    const auto box = screen::WaitFor(u'^' + product::kInstanceTitle + u'$', second.Pid());
    ASSERT_TRUE(box) << Diagnostics();
    EXPECT_TRUE(second.Running());  // until the message is answered

    ASSERT_TRUE(screen::Keys(*box, {"Return"}));
    const auto status = second.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    EXPECT_TRUE(first.Running());
    const QList<screen::Window> logins = screen::Find(screen::kLoginWindow);
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(screen::PidOf(logins.first()), first.Pid());
    EXPECT_EQ(host.Count("GET", kWelcomePage), 1) << Diagnostics();
}

TEST_F(ClientProgram, UnfinishedUpdateStartsTheUpdaterInsteadOfSigningIn)
{
    const QString newClient = install.Path(product::kNewClientFile);
    WriteFile(newClient, "a new client", 0755);
    // An updater that only leaves a mark of its start: where it ran.
    WriteFile(install.Path(product::kUpdaterFile), MarkerScript("updater-started.txt"), 0755);
    const QString marker = install.Path("updater-started.txt");

    ChildProcess client;
    ASSERT_TRUE(install.StartClient(client));
    const auto box = screen::WaitFor(screen::kErrorBox, client.Pid());
    ASSERT_TRUE(box) << Diagnostics();
    // The message comes first: no login window yet, no updater started yet.
    EXPECT_TRUE(screen::Find(screen::kLoginWindow).isEmpty());
    EXPECT_EQ(host.Count("GET", kWelcomePage), 0);
    EXPECT_FALSE(PathExists(marker));

    ASSERT_TRUE(screen::Keys(*box, {"Return"}));
    ASSERT_TRUE(WaitUntil([&] { return PathExists(marker); })) << Diagnostics();
    EXPECT_EQ(ReadFile(marker).split('\n').value(0), QFile::encodeName(QDir(install.ProgramDir()).canonicalPath()));

    const auto status = client.WaitForEnd();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Diagnostics();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(host.Count("GET", kSystemPage), 0) << Diagnostics();
    EXPECT_TRUE(screen::Find(screen::kLoginWindow).isEmpty());
    EXPECT_EQ(ReadFile(newClient), QByteArray("a new client"));
}

// Each way of asking Qt WebEngine for its DevTools server; %1 is the port.
struct DebuggingCase {
    const char* name;
    QStringList arguments;
    QStringList changes;
};

void PrintTo(const DebuggingCase& c, std::ostream* os)
{
    *os << c.name;
}

class DebuggingPort : public ClientProgram, public testing::WithParamInterface<DebuggingCase> {};

TEST_P(DebuggingPort, NothingListensOnTheAskedPort)
{
    QTcpServer probe;  // a port that is free now
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const auto fill = [port](QStringList list) {
        for (QString& item : list)
            item = item.arg(port);
        return list;
    };

    ChildProcess client;
    ASSERT_TRUE(install.StartClient(client, {}, {}, fill(GetParam().arguments), fill(GetParam().changes)));
    const int before = host.Count("GET", kWelcomePage);
    ASSERT_TRUE(host.WaitFor("GET", kWelcomePage, before + 1)) << Diagnostics();
    ASSERT_TRUE(screen::WaitFor(screen::kLoginWindow, client.Pid())) << Diagnostics();

    // The browser engine is running and has loaded a page: a DevTools server would be up.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(socket.waitForConnected(3000)) << "port " << port << " answers\n" << Diagnostics();
    EXPECT_TRUE(client.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DebuggingPort,
    testing::Values(
        // Qt takes the command line's switches only while the flags variable is unset
        DebuggingCase{"command_line",
                      {"--webEngineArgs", "--remote-debugging-port=%1"},
                      {"QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING"}},
        DebuggingCase{"debugging_variable", {}, {"QTWEBENGINE_REMOTE_DEBUGGING=%1", "QTWEBENGINE_CHROMIUM_FLAGS"}},
        DebuggingCase{"flags_variable",
                      {},
                      {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-logging --remote-debugging-port=%1",
                       "QTWEBENGINE_REMOTE_DEBUGGING"}}),
    [](const testing::TestParamInfo<DebuggingCase>& info) { return std::string(info.param.name); });

// An updater deleted by a user or a cleaner: the start says why it cannot complete the update and
// goes on to the login, so the installation stays usable; the next start tries again.
TEST_F(ClientProgram, UnfinishedUpdateWithoutUpdaterSaysWhyAndStartsNormally)
{
    const QString newClient = install.Path(product::kNewClientFile);
    WriteFile(newClient, "a new client", 0755);
    ASSERT_TRUE(QFile::remove(install.Path(product::kUpdaterFile)));

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ChildProcess client;
        ASSERT_TRUE(install.StartClient(client));
        const auto box = screen::WaitFor(screen::kErrorBox, client.Pid());
        ASSERT_TRUE(box) << Diagnostics();
        ASSERT_TRUE(screen::Keys(*box, {"Return"}));
        // Then the system's reason, as a plain message with the application title.
        const auto reason = screen::WaitFor(QStringLiteral("^") + product::kApplicationTitle + QStringLiteral("$"), client.Pid());
        ASSERT_TRUE(reason) << Diagnostics();
        EXPECT_TRUE(screen::Find(screen::kLoginWindow).isEmpty());
        ASSERT_TRUE(screen::Keys(*reason, {"Return"}));

        ASSERT_TRUE(host.WaitFor("GET", kWelcomePage, start)) << Diagnostics();
        const auto login = screen::WaitFor(screen::kLoginWindow, client.Pid());
        ASSERT_TRUE(login) << Diagnostics();
        EXPECT_TRUE(client.Running());
        EXPECT_EQ(ReadFile(newClient), QByteArray("a new client"));
        client.Kill();
        client.WaitForEnd();
        install.EndAllProcesses();
    }

    QString log;
    for (const QString& name : QDir(install.Path("log")).entryList(QDir::Files))
        log += QString::fromUtf8(ReadFile(install.Path("log/") + name));
    EXPECT_EQ(log.count(QStringLiteral("Update failed: the unfinished update cannot be completed: Zorvikpatch.exe: ")), 2)
        << log.toStdString();
}
} // namespace
