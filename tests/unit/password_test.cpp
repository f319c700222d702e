/*
 * Checks PasswordMatches against stored values that are either plain text or Argon2 hash strings
 * made fresh by libsodium in each run, and IsPasswordHash, which decides which of the two
 * comparisons applies. libsodium is initialised once for the suite before any hash is made.
 */
#include "password.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {
// Hashes at libsodium's interactive memory cost and returns the NUL-terminated text libsodium
// writes. The salt is random, so the text differs between runs and the test can only check it
// through PasswordMatches.
QByteArray Hash(const char* password, int algorithm)
{
    char out[crypto_pwhash_STRBYTES];
    // Argon2i needs more passes than the Argon2id default allows.
    const unsigned long long passes = algorithm == crypto_pwhash_ALG_ARGON2I13
        ? crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE
        : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const bool made = crypto_pwhash_str_alg(out, password, std::strlen(password), passes,
                                            crypto_pwhash_MEMLIMIT_INTERACTIVE, algorithm)
        == 0;
    EXPECT_TRUE(made);
    return QByteArray(out);
}

// One row. A zero hashAlgorithm means stored is used as written; libsodium's algorithm ids are
// nonzero, so the test picks the path by the value's truth.
struct PasswordCase {
    const char* name;
    QByteArray typed;
    // Stored value, or the password to hash when hashAlgorithm is set.
    QByteArray stored;
    int hashAlgorithm;
    bool matches;
};

void PrintTo(const PasswordCase& c, std::ostream* out)
{
    *out << c.name;
}

class PasswordMatchesTest : public ::testing::TestWithParam<PasswordCase> {
protected:
    // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, so
    // only failure stops the suite.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_P(PasswordMatchesTest, ComparesTypedWithStored)
{
    const PasswordCase& c = GetParam();
    const QByteArray stored = c.hashAlgorithm ? Hash(c.stored.constData(), c.hashAlgorithm) : c.stored;
    // A fresh hash must first be recognised as one, so a wrong result below cannot come from the
    // plain-text path.
    if (c.hashAlgorithm) {
        ASSERT_TRUE(IsPasswordHash(stored)) << stored.constData();
    }
    EXPECT_EQ(PasswordMatches(c.typed, stored), c.matches);
}

constexpr int kPlain = 0;
constexpr int kArgon2id = crypto_pwhash_ALG_ARGON2ID13;
constexpr int kArgon2i = crypto_pwhash_ALG_ARGON2I13;

// The plain rows show an exact, case-sensitive byte comparison without trimming. An empty stored
// value never matches, not even an empty typed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordMatchesTest,
    ::testing::Values(PasswordCase{"argon2id_right", "demo123", "demo123", kArgon2id, true},
                      PasswordCase{"argon2id_wrong", "demo124", "demo123", kArgon2id, false},
                      PasswordCase{"argon2id_case", "DEMO123", "demo123", kArgon2id, false},
                      PasswordCase{"argon2id_prefix", "demo12", "demo123", kArgon2id, false},
                      PasswordCase{"argon2id_empty_typed", "", "demo123", kArgon2id, false},
                      PasswordCase{"argon2i_right", "s3cret", "s3cret", kArgon2i, true},
                      PasswordCase{"argon2i_wrong", "s3cre", "s3cret", kArgon2i, false},
                      PasswordCase{"plain_equal", "abc123", "abc123", kPlain, true},
                      PasswordCase{"plain_unequal", "abc124", "abc123", kPlain, false},
                      PasswordCase{"plain_typed_shorter", "abc12", "abc123", kPlain, false},
                      PasswordCase{"plain_typed_longer", "abc1234", "abc123", kPlain, false},
                      PasswordCase{"plain_case", "ABC123", "abc123", kPlain, false},
                      PasswordCase{"plain_stored_untrimmed", "abc", "abc ", kPlain, false},
                      PasswordCase{"plain_chinese", "密码", "密码", kPlain, true},
                      PasswordCase{"empty_stored", "abc", "", kPlain, false},
                      PasswordCase{"both_empty", "", "", kPlain, false},
                      // A value in hash form is never compared as text, not even with itself.
                      PasswordCase{"malformed_hash_as_text", "$argon2id$x", "$argon2id$x", kPlain, false}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// Only values starting "$argon2id$" or "$argon2i$" are recognised; a bare "$argon2$" or a missing
// leading dollar sign counts as plain text.
TEST(PasswordHashForm, TellsHashesFromPlainValues)
{
    EXPECT_TRUE(IsPasswordHash("$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"));
    EXPECT_TRUE(IsPasswordHash("$argon2i$v=19$m=32768,t=4,p=1$c2FsdA$aGFzaA"));
    EXPECT_FALSE(IsPasswordHash("$argon2$v=19"));
    EXPECT_FALSE(IsPasswordHash("argon2id$"));
    EXPECT_FALSE(IsPasswordHash("demo123"));
}
} // namespace
