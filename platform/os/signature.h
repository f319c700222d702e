#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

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

// The same check for a file that arrives piece by piece: Begin with the signature, Update with
// the file's bytes in order as they arrive, then Finish. The prehashed form is hashed on the way;
// the plain form needs the whole file, which Finish reads back from disk (memory-mapped).
class MinisignVerifier {
public:
    MinisignVerifier();
    ~MinisignVerifier();
    MinisignVerifier(const MinisignVerifier&) = delete;
    MinisignVerifier& operator=(const MinisignVerifier&) = delete;

    // Reads the key and the signature file; false when either is malformed, or when the
    // signature was made with another key (nothing need be downloaded then).
    bool Begin(const QByteArray& signatureFile, const QByteArray& publicKey, QString* error = nullptr);
    void Update(const char* data, qint64 size);
    // True when the bytes given to Update (file holds the same bytes) carry the signature and
    // its trusted comment is signed too.
    bool Finish(const QString& file, QString* error = nullptr);
    // The text of the trusted comment (after "trusted comment: "), once Begin succeeded; it is
    // trustworthy only after Finish returned true.
    QByteArray TrustedComment() const;

private:
    friend bool VerifyMinisignSignature(const QByteArray&, const QByteArray&, const QByteArray&, QString*, QByteArray*);
    friend bool VerifyMinisignSignatureOfFile(const QString&, const QByteArray&, const QByteArray&, QString*, QByteArray*);
    bool Conclude(const unsigned char* message, size_t size, QString* error);
    struct State;
    std::unique_ptr<State> d;
};

} // namespace os
