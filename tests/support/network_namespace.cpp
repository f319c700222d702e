/*
 * Sets up isolated networks for tests through the ip command, which every call runs via RunIp. A
 * NetworkNamespace adds a named namespace when it is built and deletes it when destroyed. It
 * configures its interfaces with ip -n, links two namespaces with a veth pair, and keeps the
 * message of the last failing command. EnterNewNetworkNamespace moves the calling thread itself
 * into an unnamed namespace instead.
 */
#include "network_namespace.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

int RunIp(const QStringList& arguments, QString* error)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    // A run longer than a minute gives -1, as does a crash; standard error is handed back even
    // when ip succeeds.
    if (!ip.waitForFinished(60000)) {
        if (error)
            *error = QStringLiteral("ip did not run: ") + ip.errorString();
        return -1;
    }
    if (error)
        *error = QString::fromLocal8Bit(ip.readAllStandardError());
    return ip.exitStatus() == QProcess::NormalExit ? ip.exitCode() : -1;
}

QString EnterNewNetworkNamespace(const QStringList& setup)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("no network namespace of one's own: ") + QString::fromLocal8Bit(std::strerror(errno));
    for (const QString& words : setup) {
        QString error;  // ip started from this thread runs inside its namespace
        // The first failing command stops the setup and is reported with its own words, e.g. "link
        // set lo up: " followed by ip's message.
        if (RunIp(words.split(QLatin1Char(' '), Qt::SkipEmptyParts), &error) != 0)
            return words + QStringLiteral(": ") + error;
    }
    return {};
}

QString NetworkNamespace::Unavailable()
{
    if (geteuid() != 0)
        return QStringLiteral("making a network namespace needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("the ip command (iproute2) is not installed (tools/install-deps.sh installs it)");
    // The probe runs once per process, and only after the root and ip checks have passed; later
    // calls return its first answer. The probe namespace is deleted again as soon as the lambda
    // returns.
    static const QString probe = [] {
        NetworkNamespace n(QStringLiteral("probe"));
        return n.Made() ? QString() : QStringLiteral("ip netns is unavailable here: ") + n.LastError();
    }();
    return probe;
}

NetworkNamespace::NetworkNamespace(const QString& stem)
{
    static int serial = 0;
    // The process id and a per-process counter keep names apart, e.g. stem "srv" in process 4242
    // gives "zvk-srv-4242-1" the first time.
    FName = QStringLiteral("zvk-%1-%2-%3").arg(stem).arg(getpid()).arg(++serial);
    FMade = RunIp({QStringLiteral("netns"), QStringLiteral("add"), FName}, &FLastError) == 0;
}

NetworkNamespace::~NetworkNamespace()
{
    if (FMade)
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), FName});
}

bool NetworkNamespace::Ip(const QString& words)
{
    QStringList arguments{QStringLiteral("-n"), FName};
    // Words are split at spaces only, so no single argument can contain a space.
    arguments += words.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString error;
    const bool ok = RunIp(arguments, &error) == 0;
    if (!ok)
        FLastError = words + QStringLiteral(": ") + error;
    return ok;
}

QStringList NetworkNamespace::ExecPrefix() const
{
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), FName};
}

bool NetworkNamespace::Inside(const std::function<void()>& work) const
{
    bool entered = false;
    // setns runs on a separate thread so that the caller's own thread keeps its namespace; join
    // makes the call synchronous and keeps the captured references valid.
    std::thread thread([&] {
        // ip netns add exposes each named namespace as a file under /run/netns, which setns can
        // open.
        const QByteArray path = QFile::encodeName(QStringLiteral("/run/netns/") + FName);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            work();
    });
    thread.join();
    return entered;
}

bool NetworkNamespace::Link(const QString& ourName, const QString& ourAddress, NetworkNamespace& other,
                            const QString& theirName, const QString& theirAddress)
{
    // The && chain stops at the first command that fails, so no later command runs.
    const bool linked = Ip(QStringLiteral("link add name %1 type veth peer name %2 netns %3").arg(ourName, theirName, other.Name()))
                        && Ip(QStringLiteral("address add %1 dev %2").arg(ourAddress, ourName))
                        && Ip(QStringLiteral("link set %1 up").arg(ourName)) && Ip(QStringLiteral("link set lo up"))
                        && other.Ip(QStringLiteral("address add %1 dev %2").arg(theirAddress, theirName))
                        && other.Ip(QStringLiteral("link set %1 up").arg(theirName)) && other.Ip(QStringLiteral("link set lo up"));
    // A failure in other's commands is recorded in other's error, so this object takes that
    // message over when it has none of its own.
    if (!linked && FLastError.isEmpty())
        FLastError = other.LastError();
    return linked;
}
