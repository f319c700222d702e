#pragma once

// Keys and signatures made by the real minisign tool, for tests that check downloads.

#include <QByteArray>
#include <QString>

struct MinisignKey {
    QString publicFile;
    QString secretFile;
    QByteArray publicLine;  // the base64 line of the public key file
};

// A password-less key pair in dir, named name.pub and name.key. When the tool fails, error
// says why and publicLine is empty; without error, a failure ends the test program, since no
// signature check can be trusted without the tool.
MinisignKey MakeMinisignKey(const QString& dir, const QString& name, QString* error = nullptr);

// The text of the .minisig file that minisign makes for data (written to a scratch file called
// name in dir, which the trusted comment names); legacy: the plain (not prehashed) form. Failures
// as with MakeMinisignKey; the text is empty then.
QByteArray MinisignSign(const MinisignKey& key, const QByteArray& data, const QString& dir, bool legacy = false,
                        QString* error = nullptr, const QString& name = QStringLiteral("to-sign"));

// The same for a file already on disk (one too large to hold in memory); the trusted comment names
// the file's own name, unless trustedComment gives it in full.
QByteArray MinisignSignFile(const MinisignKey& key, const QString& file, bool legacy = false, QString* error = nullptr,
                            const QString& trustedComment = {});
