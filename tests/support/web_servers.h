#pragma once

#include "process_test_support.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Real servers from Debian's packages, each with a configuration the test writes into a scratch
// directory of its own, as a child process (optionally inside a network namespace: launcher is
// e.g. NetworkNamespace::ExecPrefix()). Ended with the object.

// nginx (nginx-light), one process, with the given server blocks (the inside of http {}). Every
// request goes to the access log as "<method> <uri> <status> via=<Via header>".
class NginxServer {
public:
    NginxServer() = default;
    ~NginxServer() { FProcess.Kill(); }
    // Empty when it listens, else why not.
    QString Start(const QString& servers, const QStringList& launcher = {});
    QString AccessLog() const;
    QString Dir() const { return FDir.path(); }

private:
    QTemporaryDir FDir;
    ChildProcess FProcess;
};

// tinyproxy on address:port, open to the clients of allow (a network such as 10.0.0.0/8), with
// Basic authentication when user is given; it adds "Via: 1.1 tinyproxy" to what it forwards.
class TinyProxy {
public:
    TinyProxy() = default;
    ~TinyProxy() { FProcess.Kill(); }
    QString Start(const QString& address, int port, const QString& allow, const QString& user = {},
                  const QString& password = {}, const QStringList& launcher = {});
    QString Log() const;

private:
    QTemporaryDir FDir;
    ChildProcess FProcess;
};

// A certificate authority of the test's own and server certificates it signed, made with the
// openssl tool: "good" names subjectAltName (e.g. "IP:10.77.2.2") and is valid now,
// "other-name" names another host, "expired" ended in 2020; kBrowserRefusedKinds are valid for the
// host and verified by OpenSSL, but refused by the browser (test-certificates.sh says how each is
// made).
class TestCertificates {
public:
    static inline const QStringList kBrowserRefusedKinds = {
        QStringLiteral("common-name-only"), QStringLiteral("ca-without-cert-sign"), QStringLiteral("cert-sign-without-ca"),
        QStringLiteral("no-server-auth"),   QStringLiteral("empty-subject"),        QStringLiteral("p521-key"),
        QStringLiteral("ed25519-key")};

    explicit TestCertificates(const QString& subjectAltName);
    QString Problem() const { return FProblem; }
    QString CaFile() const { return FDir.filePath(QStringLiteral("ca.pem")); }
    QString CertFile(const QString& kind) const { return FDir.filePath(kind + QStringLiteral(".pem")); }
    QString KeyFile(const QString& kind) const { return FDir.filePath(kind + QStringLiteral(".key")); }

private:
    QTemporaryDir FDir;
    QString FProblem;
};

// The machine's system certificate store (/etc/ssl/certs) with the authority of caFile added as an
// administrator adds a company's: a certificate in the local directory and update-ca-certificates,
// here writing into a directory of the test's own. A thread sees it once it has entered it.
class SystemTrustStore {
public:
    explicit SystemTrustStore(const QString& caFile);
    QString Problem() const { return FProblem; }
    // Binds the store over /etc/ssl/certs in a mount namespace of the calling thread alone; empty
    // when done, else why not.
    QString EnterOnThisThread() const;
    // The store's folder, for a test that binds it over /etc/ssl/certs itself.
    QString Folder() const { return FDir.filePath(QStringLiteral("certs")); }

private:
    QTemporaryDir FDir;
    QString FProblem;
};

// The user's NSS database in home (~/.pki/nssdb), trusting the authority in caFile for web sites,
// made by the README's steps for a user who never started the client: the folder, then certutil,
// which makes the database itself when the folder exists. The browser reads it. Empty on
// success, else why not.
QString TrustInNssDatabase(const QString& home, const QString& caFile);
