/*
 * Runs nginx and tinyproxy as child processes, each with a configuration written into its own
 * temporary directory. Each Start waits for a file the server writes once ready and returns an
 * empty string on success, otherwise a reason that includes the server's output. The file also
 * prepares certificate material: a CA and certificates signed by it from a script, a user NSS
 * database that trusts the CA, and a private copy of the system store that a thread can bind over
 * /etc/ssl/certs in its own mount namespace.
 */
#include "web_servers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>

namespace {
// Starts program (searched on PATH) behind launcher, its output into log.
bool Launch(ChildProcess& process, const QStringList& launcher, const QString& program, const QStringList& arguments,
            const QString& log)
{
    // Only the first word is resolved, and only in the listed system directories. With an empty
    // launcher that word is the program itself. Otherwise it is the launcher's first word, and the
    // program name is passed to the launcher as an argument.
    QStringList words = launcher;
    words << program << arguments;
    const QString executable = QStandardPaths::findExecutable(words.takeFirst(), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"), QStringLiteral("/bin")});
    return !executable.isEmpty() && process.Start(executable, words, {}, log);
}

// Waits until file holds text or the process has ended; empty when it holds, else the reason.
QString WaitForText(ChildProcess& process, const QString& file, const QByteArray& text, const QString& output)
{
    // Waits up to 30 s and stops early if the process ends, so the text is checked again to tell a
    // ready server from a dead one.
    const bool ready = WaitUntil([&] { return ReadFile(file).contains(text) || !process.Running(); }, 30000);
    if (ready && ReadFile(file).contains(text))
        return {};
    return QStringLiteral("did not come up: ") + QString::fromLocal8Bit(ReadFile(output) + ReadFile(file));
}
} // namespace

QString NginxServer::Start(const QString& servers, const QStringList& launcher)
{
    if (!FDir.isValid())
        return QStringLiteral("no scratch directory");
    const QString dir = FDir.path();
    // nginx keeps every kind of temporary file here, so it needs no writable system directory.
    QDir(dir).mkdir(QStringLiteral("tmp"));
    // daemon off and master_process off keep nginx a single foreground process, which the
    // destructor kills. The two-argument arg fills %1 and %2 in one pass, so percent signs inside
    // servers are left alone.
    const QString config = QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
error_log %1/error.log info;
pid %1/nginx.pid;
events { worker_connections 64; }
http {
  client_body_temp_path %1/tmp;
  proxy_temp_path %1/tmp;
  fastcgi_temp_path %1/tmp;
  uwsgi_temp_path %1/tmp;
  scgi_temp_path %1/tmp;
  log_format test '$request_method $request_uri $status via=$http_via';
  access_log %1/access.log test;
  default_type application/octet-stream;
%2
}
)").arg(dir, servers);
    WriteFile(dir + QStringLiteral("/nginx.conf"), config.toUtf8());
    const QString output = dir + QStringLiteral("/output.log");
    if (!Launch(FProcess, launcher, QStringLiteral("nginx"),
                {QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf"), QStringLiteral("-p"), dir}, output))
        return QStringLiteral("nginx cannot be started (is nginx-light installed?)");
    // The pid file is written once the listening sockets are open.
    const QString problem = WaitForText(FProcess, dir + QStringLiteral("/nginx.pid"), "\n", output);
    // Empty means nginx is listening.
    return problem.isEmpty() ? problem : QStringLiteral("nginx ") + problem;
}

QString NginxServer::AccessLog() const
{
    return QString::fromUtf8(ReadFile(FDir.filePath(QStringLiteral("access.log"))));
}

QString TinyProxy::Start(const QString& address, int port, const QString& allow, const QString& user,
                         const QString& password, const QStringList& launcher)
{
    if (!FDir.isValid())
        return QStringLiteral("no scratch directory");
    const QString dir = FDir.path();
    // The directory is opened to everyone because tinyproxy switches to user nobody and must still
    // write its log and pid file here.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    QString config = QStringLiteral(R"(User nobody
Group nogroup
Listen %1
Port %2
Timeout 60
LogFile "%3/tinyproxy.log"
LogLevel Info
PidFile "%3/tinyproxy.pid"
MaxClients 20
Allow %4
ViaProxyName "tinyproxy"
)").arg(address).arg(port).arg(dir, allow);
    // Basic authentication is added only when a user is given; the password is written as given.
    if (!user.isEmpty())
        config += QStringLiteral("BasicAuth %1 %2\n").arg(user, password);
    WriteFile(dir + QStringLiteral("/tinyproxy.conf"), config.toUtf8());
    const QString output = dir + QStringLiteral("/output.log");
    if (!Launch(FProcess, launcher, QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), dir + QStringLiteral("/tinyproxy.conf")}, output))
        return QStringLiteral("tinyproxy cannot be started (is tinyproxy installed?)");
    // tinyproxy counts as ready once its log reports that it accepts connections.
    const QString problem = WaitForText(FProcess, dir + QStringLiteral("/tinyproxy.log"), "Accepting connections", output);
    return problem.isEmpty() ? problem : QStringLiteral("tinyproxy ") + problem;
}

QString TinyProxy::Log() const
{
    return QString::fromUtf8(ReadFile(FDir.filePath(QStringLiteral("tinyproxy.log"))));
}

TestCertificates::TestCertificates(const QString& subjectAltName)
{
    if (!FDir.isValid()) {
        FProblem = QStringLiteral("no scratch directory");
        return;
    }
    QProcess make;
    // The script receives the directory and the subject alternative name. A timeout after two
    // minutes, a crash or a nonzero exit each set a problem containing the script's error output.
    make.start(QStringLiteral("sh"), {QStringLiteral(TEST_SUPPORT_DIR "/test-certificates.sh"), FDir.path(), subjectAltName});
    if (!make.waitForFinished(120000) || make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0)
        FProblem = QStringLiteral("the test certificates could not be made: ") + QString::fromLocal8Bit(make.readAllStandardError());
}

QString TrustInNssDatabase(const QString& home, const QString& caFile)
{
    const QString db = home + QStringLiteral("/.pki/nssdb");
    QDir().mkpath(db);
    QProcess certutil;
    // Trust "C,," marks the certificate as a CA for TLS only. "sql:" selects the SQLite-format
    // database, which certutil creates inside the existing folder.
    const QStringList add = {QStringLiteral("-d"), QStringLiteral("sql:") + db, QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("C,,"),
                             QStringLiteral("-n"), QStringLiteral("Zorvik Test CA"), QStringLiteral("-i"), caFile};
    certutil.start(QStringLiteral("certutil"), add);
    certutil.closeWriteChannel();  // a database that asks for a password fails instead of waiting
    if (!certutil.waitForFinished(60000) || certutil.exitStatus() != QProcess::NormalExit || certutil.exitCode() != 0)
        return QStringLiteral("certutil %1 failed (is libnss3-tools installed?): %2")
            .arg(add.join(u' '), QString::fromLocal8Bit(certutil.readAllStandardError() + certutil.readAllStandardOutput()));
    return {};
}

SystemTrustStore::SystemTrustStore(const QString& caFile)
{
    const QString local = FDir.filePath(QStringLiteral("local"));
    const QString hooks = FDir.filePath(QStringLiteral("hooks"));
    const QString certs = FDir.filePath(QStringLiteral("certs"));
    QDir().mkpath(local);
    QDir().mkpath(hooks);
    QDir().mkpath(certs);
    QFile::copy(caFile, local + QStringLiteral("/zorvik-test-ca.crt"));
    QProcess update;
    update.start(QStringLiteral("update-ca-certificates"),
                 {QStringLiteral("--localcertsdir"), local, QStringLiteral("--etccertsdir"), certs, QStringLiteral("--hooksdir"), hooks});
    // Success needs both exit code 0 and the generated bundle file, within five minutes.
    if (!update.waitForFinished(300000) || update.exitCode() != 0 || !QFile::exists(certs + QStringLiteral("/ca-certificates.crt")))
        FProblem = QStringLiteral("update-ca-certificates failed: ") + QString::fromLocal8Bit(update.readAllStandardError());
}

QString SystemTrustStore::EnterOnThisThread() const
{
    const QByteArray certs = QFile::encodeName(FDir.filePath(QStringLiteral("certs")));
    // unshare gives the calling thread a mount namespace of its own. Making "/" recursively
    // private keeps the bind from propagating to the rest of the system, and the certs folder is
    // then bound over /etc/ssl/certs. These steps need mount privileges, and the errno of the
    // first failing step is reported.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount(certs.constData(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("no mount namespace of the test's own: ") + QString::fromLocal8Bit(strerror(errno));
    return {};
}
