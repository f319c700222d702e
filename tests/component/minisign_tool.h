#pragma once

// Keys and signatures made by the real minisign tool, for tests that check downloads.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

struct MinisignKey {
    QString publicFile;
    QString secretFile;
    QByteArray publicLine;  // the base64 line of the public key file
};

inline QByteArray RunMinisign(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(MINISIGN_EXECUTABLE), arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "minisign " << arguments.join(' ').toStdString() << " failed: "
                      << process.readAllStandardError().toStdString();
    }
    return process.readAllStandardOutput();
}

inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A password-less key pair in dir, named name.pub and name.key.
inline MinisignKey MakeMinisignKey(const QString& dir, const QString& name)
{
    MinisignKey key;
    key.publicFile = QDir(dir).filePath(name + QStringLiteral(".pub"));
    key.secretFile = QDir(dir).filePath(name + QStringLiteral(".key"));
    RunMinisign({"-G", "-f", "-W", "-p", key.publicFile, "-s", key.secretFile});
    const QList<QByteArray> lines = ReadAll(key.publicFile).split('\n');
    if (lines.size() >= 2)
        key.publicLine = lines[1].trimmed();
    return key;
}

// The text of the .minisig file that minisign makes for data; legacy: the plain (not prehashed) form.
inline QByteArray MinisignSign(const MinisignKey& key, const QByteArray& data, const QString& dir, bool legacy = false)
{
    const QString file = QDir(dir).filePath(QStringLiteral("to-sign"));
    const QString signature = file + QStringLiteral(".minisig");
    QFile::remove(signature);
    if (!WriteAll(file, data))
        ADD_FAILURE() << "cannot write " << file.toStdString();
    QStringList arguments{"-S", "-s", key.secretFile, "-m", file, "-x", signature};
    if (legacy)
        arguments.insert(1, "-l");
    RunMinisign(arguments);
    return ReadAll(signature);
}
