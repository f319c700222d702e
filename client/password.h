#pragma once

#include <QByteArray>

// True when the typed password matches the stored CPass value. A stored value in libsodium's
// password-hash form is verified against the hash; any other value must equal the typed text
// byte for byte. Both checks take a time that does not depend on where the texts differ.
// An empty typed password never matches.
bool PasswordMatches(const QByteArray& typed, const QByteArray& stored);

// True when stored holds a libsodium password hash rather than a plain password.
bool IsPasswordHash(const QByteArray& stored);
