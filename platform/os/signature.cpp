#include "os/signature.h"

#include <sodium.h>

#include <QFile>
#include <QList>

#include <array>
#include <cstring>
#include <vector>

namespace os {

namespace {
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
const QByteArray kUntrusted = "untrusted comment: ";
const QByteArray kTrusted = "trusted comment: ";

bool Fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Strict standard base64 of exactly expected bytes.
bool Decode(const QByteArray& text, unsigned char* out, size_t expected)
{
    size_t length = 0;
    if (sodium_base642bin(out, expected, text.constData(), size_t(text.size()), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return length == expected;
}

QList<QByteArray> Lines(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
// A signature file and its key, parsed and checked for form; the data is verified afterwards.
struct Parsed {
    std::array<unsigned char, kPublicKeyBytes> key{};
    std::array<unsigned char, kSignatureBytes> signature{};
    std::array<unsigned char, crypto_sign_BYTES> global{};
    QByteArray comment;
    bool prehashed = false;

    const unsigned char* PublicBytes() const { return key.data() + 2 + kKeyIdBytes; }
    const unsigned char* SignatureBytes() const { return signature.data() + 2 + kKeyIdBytes; }
};

bool Parse(const QByteArray& signatureFile, const QByteArray& publicKey, Parsed& p, QString* error)
{
    if (sodium_init() < 0)
        return Fail(error, QStringLiteral("libsodium could not be initialised"));

    // The key: the one line that is not a comment.
    QByteArray keyLine;
    for (const QByteArray& line : Lines(publicKey.trimmed())) {
        if (line.startsWith(kUntrusted))
            continue;
        if (!keyLine.isEmpty())
            return Fail(error, QStringLiteral("the public key has more than one key line"));
        keyLine = line.trimmed();
    }
    if (!Decode(keyLine, p.key.data(), p.key.size()) || std::memcmp(p.key.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the public key is not a minisign public key"));

    const QList<QByteArray> lines = Lines(signatureFile);
    if (lines.size() != 4 || !lines[0].startsWith(kUntrusted) || !lines[2].startsWith(kTrusted))
        return Fail(error, QStringLiteral("the signature file is not in minisign's format"));
    if (!Decode(lines[1], p.signature.data(), p.signature.size()))
        return Fail(error, QStringLiteral("the signature line is not valid"));
    if (!Decode(lines[3], p.global.data(), p.global.size()))
        return Fail(error, QStringLiteral("the trusted comment's signature line is not valid"));
    p.comment = lines[2].mid(kTrusted.size());

    p.prehashed = std::memcmp(p.signature.data(), "ED", 2) == 0;
    if (!p.prehashed && std::memcmp(p.signature.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the signature algorithm is not supported"));
    if (std::memcmp(p.signature.data() + 2, p.key.data() + 2, kKeyIdBytes) != 0)
        return Fail(error, QStringLiteral("the signature was made with another key"));
    return true;
}

// Verifies the signature over message (the data, or its hash for the prehashed form) and the
// trusted comment, which is bound to the signature: it signs the signature bytes and the comment.
bool Finish(const Parsed& p, const unsigned char* message, size_t size, QString* error, QByteArray* trustedComment)
{
    if (crypto_sign_verify_detached(p.SignatureBytes(), message, size, p.PublicBytes()) != 0)
        return Fail(error, QStringLiteral("the signature does not match the data"));
    QByteArray signedComment(reinterpret_cast<const char*>(p.SignatureBytes()), crypto_sign_BYTES);
    signedComment += p.comment;
    if (crypto_sign_verify_detached(p.global.data(), reinterpret_cast<const unsigned char*>(signedComment.constData()),
                                    size_t(signedComment.size()), p.PublicBytes()) != 0)
        return Fail(error, QStringLiteral("the trusted comment's signature is not valid"));
    if (error)
        error->clear();
    if (trustedComment)
        *trustedComment = p.comment;
    return true;
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;
} // namespace

bool VerifyMinisignSignature(const QByteArray& data, const QByteArray& signatureFile, const QByteArray& publicKey,
                             QString* error, QByteArray* trustedComment)
{
    Parsed p;
    if (!Parse(signatureFile, publicKey, p, error))
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    if (!p.prehashed)
        return Finish(p, bytes, size_t(data.size()), error, trustedComment);
    Hash hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, size_t(data.size()), nullptr, 0);
    return Finish(p, hash.data(), hash.size(), error, trustedComment);
}

bool VerifyMinisignSignatureOfFile(const QString& path, const QByteArray& signatureFile, const QByteArray& publicKey,
                                   QString* error, QByteArray* trustedComment)
{
    Parsed p;
    if (!Parse(signatureFile, publicKey, p, error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Fail(error, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    if (!p.prehashed) {
        if (file.size() == 0)
            return Finish(p, reinterpret_cast<const unsigned char*>(""), 0, error, trustedComment);
        const uchar* mapped = file.map(0, file.size());
        if (!mapped)
            return Fail(error, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
        return Finish(p, mapped, size_t(file.size()), error, trustedComment);
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const qint64 n = file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            return Fail(error, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), size_t(n));
    }
    Hash hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return Finish(p, hash.data(), hash.size(), error, trustedComment);
}

QByteArray MinisignSignedFileName(const QByteArray& trustedComment)
{
    const QByteArray field = "file:";
    for (const QByteArray& part : trustedComment.split('\t'))
        if (part.startsWith(field))
            return part.mid(field.size());
    return {};
}

} // namespace os
