#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// A named network namespace (`ip netns add`), removed with the object. Its interfaces are set up
// with `ip -n`; processes start in it through ExecPrefix, code runs in it on a thread of its own.
class NetworkNamespace {
public:
    // Why no namespace can be made here (not root, no ip command, no namespaces); empty when one can.
    static QString Unavailable();

    explicit NetworkNamespace(const QString& stem);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool Made() const { return FMade; }
    QString Name() const { return FName; }
    // Standard error of the last ip command that failed.
    QString LastError() const { return FLastError; }

    // `ip -n <name> <words>`: true when it succeeded.
    bool Ip(const QString& words);
    // The words that start a program inside: {"ip", "netns", "exec", name}.
    QStringList ExecPrefix() const;
    // Runs work on a thread that has entered the namespace; false when it could not enter.
    bool Inside(const std::function<void()>& work) const;

    // A veth pair from this namespace (ourName, ourAddress "a.b.c.d/n") to other (theirName,
    // theirAddress); both ends up, loopback up on both sides.
    bool Link(const QString& ourName, const QString& ourAddress, NetworkNamespace& other, const QString& theirName,
              const QString& theirAddress);

private:
    QString FName;
    bool FMade = false;
    QString FLastError;
};

// `ip ...` outside any namespace of the test; the exit code, standard error into error.
int RunIp(const QStringList& arguments, QString* error = nullptr);

// Moves the calling thread into a new network namespace and runs `ip <words>` for each entry of
// setup there; threads and processes it starts from then on share the namespace. Empty on
// success, else what failed.
QString EnterNewNetworkNamespace(const QStringList& setup);
