// Zorvik.exe keeps the web application's session between runs: what the server set as a persistent
// cookie comes back after a restart, a session cookie does not, and the kept data stay in an
// owner-only folder under the user's data folder.
#include "process_test_support.h"
#include "zorvik_process.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace e2e;

namespace {
const QString kCookieProbe = QStringLiteral("/brevmontvip/plugin/cookie-probe.gif");

class KeptSession : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.Problem().isEmpty()) << install.Problem().toStdString();
        const QString problem = host.Start({}, {QStringLiteral("--welcome-cookies")});
        ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    }

    std::string Diagnostics() const
    {
        return ("host log:\n" + host.Log() + "\n" + install.ClientOutput()).toStdString();
    }

    // The cookies that the n-th request for the welcome page's probe carried.
    QString ProbeCookies(int n) const
    {
        int seen = 0;
        for (const ServiceHost::Request& r : host.Requests()) {
            if (r.kind == QLatin1String("COOKIE") && r.text.startsWith(kCookieProbe + u' ') && ++seen == n)
                return r.text.mid(kCookieProbe.size() + 1);
        }
        return QStringLiteral("(no request)");
    }

    // Starts the client, waits for its welcome page to have set its cookies, and closes the login
    // window as the window manager does, which ends the program.
    void RunOnce(int run)
    {
        ChildProcess client;
        ASSERT_TRUE(install.StartClient(client));
        ASSERT_TRUE(host.WaitFor("GET", kCookieProbe, run)) << Diagnostics();
        const auto login = screen::WaitFor(screen::kLoginWindow, client.Pid());
        ASSERT_TRUE(login) << Diagnostics();
        ASSERT_TRUE(screen::Close(*login));
        const auto status = client.WaitForEnd();
        ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status) << Diagnostics();
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    Installation install;
    ServiceHost host;
};

TEST_F(KeptSession, PersistentCookieComesBackAfterARestartAndASessionCookieDoesNot)
{
    RunOnce(1);
    // Within the first run both cookies were set and sent.
    EXPECT_TRUE(ProbeCookies(1).contains(QLatin1String("kept=remembered"))) << Diagnostics();
    EXPECT_TRUE(ProbeCookies(1).contains(QLatin1String("session=current"))) << Diagnostics();

    const QString folder = install.Home() + QStringLiteral("/.local/share/Zorvik");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0) << folder.toStdString();
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/browser")).isDir());

    // The second run's first request already carries the kept cookie, and only that one.
    const int welcomes = host.Count("GET", kWelcomePage);
    ChildProcess client;
    ASSERT_TRUE(install.StartClient(client));
    ASSERT_TRUE(host.WaitFor("GET", kWelcomePage, welcomes + 1)) << Diagnostics();
    int seen = 0;
    QString secondWelcome = QStringLiteral("(no request)");
    for (const ServiceHost::Request& r : host.Requests()) {
        if (r.kind == QLatin1String("COOKIE") && r.text.startsWith(kWelcomePage) && ++seen == welcomes + 1)
            secondWelcome = r.text.mid(kWelcomePage.size() + 1);
    }
    EXPECT_TRUE(secondWelcome.contains(QLatin1String("kept=remembered"))) << Diagnostics();
    EXPECT_FALSE(secondWelcome.contains(QLatin1String("session="))) << Diagnostics();
}
} // namespace
