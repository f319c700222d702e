/*
 * Checks a typed password against a stored value that is either a libsodium Argon2 password-hash
 * string or plain text. PasswordMatches sets libsodium up once, refuses an empty typed password,
 * then takes one of two paths by IsPasswordHash: a hash goes to crypto_pwhash_str_verify, and any
 * other value is compared through keyed generic-hash digests.
 */
#include "password.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace {
void InitSodium()
{
    // The static runs sodium_init once per process. A failed start is remembered, so every later
    // call throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium cannot be initialised");
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest DigestOf(const QByteArray& text, const Digest& key)
{
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.constData()),
                       static_cast<unsigned long long>(text.size()), key.data(), key.size());
    return digest;
}
} // namespace

bool IsPasswordHash(const QByteArray& stored)
{
    return stored.startsWith(crypto_pwhash_argon2id_STRPREFIX) || stored.startsWith(crypto_pwhash_argon2i_STRPREFIX);
}

bool PasswordMatches(const QByteArray& typed, const QByteArray& stored)
{
    InitSodium();
    if (typed.isEmpty())
        return false;
    if (IsPasswordHash(stored)) {
        // A hash string and its terminator fit in crypto_pwhash_STRBYTES bytes, so a longer stored
        // value is refused before it is verified.
        if (stored.size() >= crypto_pwhash_STRBYTES)
            return false;
        return crypto_pwhash_str_verify(stored.constData(), typed.constData(),
                                        static_cast<unsigned long long>(typed.size()))
            == 0;
    }
    // Digests under a fresh random key have one length whatever the texts, so comparing them
    // reveals neither the stored length nor the position of the first difference.
    Digest key{};
    randombytes_buf(key.data(), key.size());
    const Digest a = DigestOf(typed, key);
    const Digest b = DigestOf(stored, key);
    const bool same = sodium_memcmp(a.data(), b.data(), a.size()) == 0;
    // The random key is used for this one comparison only and is wiped here.
    sodium_memzero(key.data(), key.size());
    return same;
}
