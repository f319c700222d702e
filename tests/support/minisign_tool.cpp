/*
 * Runs the minisign executable to make key pairs and signatures for tests. Every run goes through
 * RunMinisign, which either writes a failure into the caller's error string or ends the program.
 * MakeMinisignKey then reads the public key back from its file. MinisignSign writes the data to a
 * scratch file and hands it to MinisignSignFile, which returns the contents of the .minisig file.
 */
#include "minisign_tool.h"

#include "process_test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {
bool RunMinisign(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(QStringLiteral(MINISIGN_EXECUTABLE), arguments);
    process.closeWriteChannel();
    // Success needs all three: the tool ended within a minute, did not crash, and exited with code
    // zero; a timeout counts as a failure.
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    const QString why = QStringLiteral("minisign %1 failed: %2")
                            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()));
    // Without an error string a failure is fatal, so callers that pass none never get false back.
    if (!error)
        qFatal("%s", qPrintable(why));
    *error = why;
    return false;
}
} // namespace

MinisignKey MakeMinisignKey(const QString& dir, const QString& name, QString* error)
{
    MinisignKey key;
    key.publicFile = QDir(dir).filePath(name + QStringLiteral(".pub"));
    key.secretFile = QDir(dir).filePath(name + QStringLiteral(".key"));
    if (!RunMinisign({"-G", "-f", "-W", "-p", key.publicFile, "-s", key.secretFile}, error))
        return key;
    // The key itself is on the second line of the .pub file; a file with fewer lines leaves
    // publicLine empty.
    const QList<QByteArray> lines = ReadFile(key.publicFile).split('\n');
    if (lines.size() >= 2)
        key.publicLine = lines[1].trimmed();
    return key;
}

QByteArray MinisignSign(const MinisignKey& key, const QByteArray& data, const QString& dir, bool legacy, QString* error,
                        const QString& name)
{
    const QString file = QDir(dir).filePath(name);
    WriteFile(file, data);
    return MinisignSignFile(key, file, legacy, error);
}

QByteArray MinisignSignFile(const MinisignKey& key, const QString& file, bool legacy, QString* error,
                            const QString& trustedComment)
{
    const QString signature = file + QStringLiteral(".minisig");
    QFile::remove(signature);
    QStringList arguments{"-S", "-s", key.secretFile, "-m", file, "-x", signature};
    if (!trustedComment.isEmpty())
        arguments << QStringLiteral("-t") << trustedComment;
    // Inserted at index 1 so that "-l" comes straight after "-S".
    if (legacy)
        arguments.insert(1, "-l");
    if (!RunMinisign(arguments, error))
        return {};
    return ReadFile(signature);
}
