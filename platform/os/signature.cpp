#include "os/signature.h"

#include <sodium.h>

#include <QList>

#include <array>
#include <cstring>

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
} // namespace

bool VerifyMinisignSignature(const QByteArray& data, const QByteArray& signatureFile, const QByteArray& publicKey,
                             QString* error)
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
    std::array<unsigned char, kPublicKeyBytes> key{};
    if (!Decode(keyLine, key.data(), key.size()) || std::memcmp(key.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the public key is not a minisign public key"));

    const QList<QByteArray> lines = Lines(signatureFile);
    if (lines.size() != 4 || !lines[0].startsWith(kUntrusted) || !lines[2].startsWith(kTrusted))
        return Fail(error, QStringLiteral("the signature file is not in minisign's format"));
    std::array<unsigned char, kSignatureBytes> signature{};
    if (!Decode(lines[1], signature.data(), signature.size()))
        return Fail(error, QStringLiteral("the signature line is not valid"));
    std::array<unsigned char, crypto_sign_BYTES> global{};
    if (!Decode(lines[3], global.data(), global.size()))
        return Fail(error, QStringLiteral("the trusted comment's signature line is not valid"));

    const bool prehashed = std::memcmp(signature.data(), "ED", 2) == 0;
    if (!prehashed && std::memcmp(signature.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the signature algorithm is not supported"));
    if (std::memcmp(signature.data() + 2, key.data() + 2, kKeyIdBytes) != 0)
        return Fail(error, QStringLiteral("the signature was made with another key"));

    const unsigned char* publicBytes = key.data() + 2 + kKeyIdBytes;
    const unsigned char* signatureBytes = signature.data() + 2 + kKeyIdBytes;
    int verified;
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.constData()),
                           size_t(data.size()), nullptr, 0);
        verified = crypto_sign_verify_detached(signatureBytes, hash.data(), hash.size(), publicBytes);
    } else {
        verified = crypto_sign_verify_detached(signatureBytes, reinterpret_cast<const unsigned char*>(data.constData()),
                                               size_t(data.size()), publicBytes);
    }
    if (verified != 0)
        return Fail(error, QStringLiteral("the signature does not match the data"));

    // The trusted comment is bound to the signature: it signs the signature bytes and the comment.
    QByteArray signedComment(reinterpret_cast<const char*>(signatureBytes), crypto_sign_BYTES);
    signedComment += lines[2].mid(kTrusted.size());
    if (crypto_sign_verify_detached(global.data(), reinterpret_cast<const unsigned char*>(signedComment.constData()),
                                    size_t(signedComment.size()), publicBytes) != 0)
        return Fail(error, QStringLiteral("the trusted comment's signature is not valid"));
    if (error)
        error->clear();
    return true;
}

} // namespace os
