#pragma once

#include <QByteArray>
#include <QString>

namespace os {

// Checks of minisign signatures (the file format of the minisign tool), verified with libsodium.

// True when signatureFile (the text of a ".minisig" file) is a valid signature of data made with
// the secret key of publicKey, and its trusted comment is signed too. publicKey is the base64
// line of a minisign public key, or the whole public key file. Both the plain ("Ed") and the
// prehashed ("ED", BLAKE2b-512) algorithms are accepted. On failure, error (if given) says why.
// On success, trustedComment (if given) receives the signed comment without its "trusted comment: ".
bool VerifyMinisignSignature(const QByteArray& data, const QByteArray& signatureFile, const QByteArray& publicKey,
                             QString* error = nullptr, QByteArray* trustedComment = nullptr);

// The same check of the file at path, read in pieces for the prehashed form (memory stays small
// whatever the file's size) and mapped whole for the plain form.
bool VerifyMinisignSignatureOfFile(const QString& path, const QByteArray& signatureFile, const QByteArray& publicKey,
                                   QString* error = nullptr, QByteArray* trustedComment = nullptr);

// The file name that minisign wrote into a trusted comment ("timestamp:...\tfile:NAME\t..."),
// empty when the comment names none.
QByteArray MinisignSignedFileName(const QByteArray& trustedComment);

} // namespace os
