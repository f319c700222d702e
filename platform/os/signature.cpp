/*
 * Checks minisign signatures with libsodium. Begin parses the public key and the four-line
 * signature file into State; in the prehashed form the data then goes through Update into a
 * BLAKE2b state, while the plain form is checked over the whole data at once. Conclude verifies
 * the Ed25519 signature, then a second one over the signature bytes plus the trusted comment, and
 * clears ready, so each Begin allows one conclusion.
 */
#include "os/signature.h"

#include <sodium.h>

#include <QList>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace os {

namespace {
constexpr size_t kKeyIdBytes = 8;
// Algorithm tag, key id, key: 2 + 8 + 32 = 42 bytes for the public key; the signature below is 2 +
// 8 + 64 = 74 bytes.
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
    // A limit of expected bytes rejects longer input, no ignore set allows no whitespace, and a
    // null end pointer requires the whole text to be consumed; the length test rejects shorter
    // input.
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
    // A final newline leaves an empty last part; dropping it makes "a\nb\nc\nd\n" four lines, not
    // five.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
} // namespace

struct MinisignVerifier::State {
    crypto_generichash_state hash;
    std::array<unsigned char, kPublicKeyBytes> key{};
    std::array<unsigned char, kSignatureBytes> signature{};
    std::array<unsigned char, crypto_sign_BYTES> global{};
    QByteArray trustedComment;
    bool prehashed = false;
    bool ready = false;
};

MinisignVerifier::MinisignVerifier() : d(std::make_unique<State>()) {}

MinisignVerifier::~MinisignVerifier() = default;

bool MinisignVerifier::Begin(const QByteArray& signatureFile, const QByteArray& publicKey, QString* error)
{
    // A fresh State forgets an earlier Begin, so a failed Begin leaves ready false.
    d = std::make_unique<State>();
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
    // A key made only of comments leaves keyLine empty, which decodes to zero bytes instead of 42
    // and fails here.
    if (!Decode(keyLine, d->key.data(), d->key.size()) || std::memcmp(d->key.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the public key is not a minisign public key"));

    const QList<QByteArray> lines = Lines(signatureFile);
    // lines[0] and lines[2] are the comments; lines[1] and lines[3] carry the base64 signatures.
    if (lines.size() != 4 || !lines[0].startsWith(kUntrusted) || !lines[2].startsWith(kTrusted))
        return Fail(error, QStringLiteral("the signature file is not in minisign's format"));
    if (!Decode(lines[1], d->signature.data(), d->signature.size()))
        return Fail(error, QStringLiteral("the signature line is not valid"));
    if (!Decode(lines[3], d->global.data(), d->global.size()))
        return Fail(error, QStringLiteral("the trusted comment's signature line is not valid"));

    d->prehashed = std::memcmp(d->signature.data(), "ED", 2) == 0;
    if (!d->prehashed && std::memcmp(d->signature.data(), "Ed", 2) != 0)
        return Fail(error, QStringLiteral("the signature algorithm is not supported"));
    // Bytes 2 to 9 of both hold the key id, which must match before any verification.
    if (std::memcmp(d->signature.data() + 2, d->key.data() + 2, kKeyIdBytes) != 0)
        return Fail(error, QStringLiteral("the signature was made with another key"));
    // Taken verbatim after the prefix, since Conclude verifies exactly these bytes.
    d->trustedComment = lines[2].mid(kTrusted.size());
    crypto_generichash_init(&d->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    d->ready = true;
    if (error)
        error->clear();
    return true;
}

void MinisignVerifier::Update(const char* data, qint64 size)
{
    // In the plain form data given here is ignored; Finish reads the file itself.
    if (d->ready && d->prehashed)
        crypto_generichash_update(&d->hash, reinterpret_cast<const unsigned char*>(data), static_cast<unsigned long long>(size));
}

bool MinisignVerifier::Finish(const QString& file, QString* error)
{
    if (!d->ready)
        return Fail(error, QStringLiteral("no valid signature was given"));
    // Prehashed data has already come through Update, so no message is passed.
    if (d->prehashed)
        return Conclude(nullptr, 0, error);
    // The plain form signs the whole file at once: map it rather than read it into memory.
    const int fd = ::open(file.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(error, QStringLiteral("the file cannot be read back: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return Fail(error, QStringLiteral("the file cannot be read back"));
    }
    const size_t size = size_t(info.st_size);
    // A zero-length mmap is refused, so an empty file is not mapped and Conclude gets a static
    // byte with size 0 instead of a null pointer.
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    // The mapping stays valid after the descriptor was closed above.
    if (mapped == MAP_FAILED)
        return Fail(error, QStringLiteral("the file cannot be mapped: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    static const unsigned char empty = 0;
    if (mapped)
        ::madvise(mapped, size, MADV_SEQUENTIAL);
    const bool verified = Conclude(mapped ? static_cast<const unsigned char*>(mapped) : &empty, size, error);
    if (mapped)
        ::munmap(mapped, size);
    return verified;
}

bool MinisignVerifier::Conclude(const unsigned char* message, size_t size, QString* error)
{
    // Skipping 2 + 8 = 10 bytes passes the algorithm tag and key id, leaving the raw key and
    // signature.
    const unsigned char* publicBytes = d->key.data() + 2 + kKeyIdBytes;
    const unsigned char* signatureBytes = d->signature.data() + 2 + kKeyIdBytes;
    int verified;
    if (d->prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&d->hash, hash.data(), hash.size());
        // The prehashed form signs the 64-byte digest, not the data.
        verified = crypto_sign_verify_detached(signatureBytes, hash.data(), hash.size(), publicBytes);
    } else {
        verified = crypto_sign_verify_detached(signatureBytes, message, size, publicBytes);
    }
    // Cleared whether or not the check passes, so a second Finish fails with "no valid signature
    // was given".
    d->ready = false;  // the hash state is spent
    if (verified != 0)
        return Fail(error, QStringLiteral("the signature does not match the data"));

    // The trusted comment is bound to the signature: it signs the signature bytes and the comment.
    QByteArray signedComment(reinterpret_cast<const char*>(signatureBytes), crypto_sign_BYTES);
    signedComment += d->trustedComment;
    if (crypto_sign_verify_detached(d->global.data(), reinterpret_cast<const unsigned char*>(signedComment.constData()),
                                    size_t(signedComment.size()), publicBytes) != 0)
        return Fail(error, QStringLiteral("the trusted comment's signature is not valid"));
    if (error)
        error->clear();
    return true;
}

QByteArray MinisignVerifier::TrustedComment() const
{
    return d->trustedComment;
}

bool VerifyMinisignSignature(const QByteArray& data, const QByteArray& signatureFile, const QByteArray& publicKey,
                             QString* error, QByteArray* trustedComment)
{
    MinisignVerifier verifier;
    if (!verifier.Begin(signatureFile, publicKey, error))
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    // Prehashed data goes through Update and Conclude then ignores bytes and size; the plain form
    // is checked over bytes directly.
    if (verifier.d->prehashed)
        verifier.Update(data.constData(), data.size());
    if (!verifier.Conclude(bytes, size_t(data.size()), error))
        return false;
    if (trustedComment)
        *trustedComment = verifier.TrustedComment();
    return true;
}

bool VerifyMinisignSignatureOfFile(const QString& path, const QByteArray& signatureFile, const QByteArray& publicKey,
                                   QString* error, QByteArray* trustedComment)
{
    MinisignVerifier verifier;
    if (!verifier.Begin(signatureFile, publicKey, error))
        return false;
    // The plain form skips this loop because Finish maps the file itself.
    if (verifier.d->prehashed) {
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail(error, QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        // Reading in 64 KiB pieces keeps memory flat for large files; an interrupted read is
        // retried.
        std::vector<char> piece(64 * 1024);
        for (;;) {
            const ssize_t n = ::read(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int readError = errno;
                ::close(fd);
                return Fail(error, QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(readError))));
            }
            if (n == 0)
                break;
            verifier.Update(piece.data(), n);
        }
        ::close(fd);
    }
    if (!verifier.Finish(path, error))
        return false;
    if (trustedComment)
        *trustedComment = verifier.TrustedComment();
    return true;
}

QByteArray MinisignSignedFileName(const QByteArray& trustedComment)
{
    const QByteArray field = "file:";
    // Fields are tab-separated and the first beginning with "file:" wins:
    // "timestamp:1\tfile:app.tar" gives "app.tar"; no such field gives an empty array.
    for (const QByteArray& part : trustedComment.split('\t'))
        if (part.startsWith(field))
            return part.mid(field.size());
    return {};
}

} // namespace os
