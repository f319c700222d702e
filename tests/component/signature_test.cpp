/*
 * Checks minisign signatures through os::VerifyMinisignSignature and its file form, using keys and
 * signatures made by the real minisign tool. Keys builds two key pairs and a 70000-byte payload
 * once per process. Each Case starts from the signer's good signature over that payload, changes
 * the data, signature or key, and states the expected verdict. The same sample is checked in
 * memory and from a file, and both must give the same verdict and the same error text. Further
 * tests cover a missing file, reading the file field of the trusted comment, and the first two
 * bytes that tell the two signature forms apart.
 */
#include "minisign_tool.h"
#include "process_test_support.h"
#include "os/signature.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <utility>

namespace {

// Keys and a program-like payload shared by all cases; made once, by the real minisign tool.
class Keys {
public:
    // A function-local static, so the keys are made on the first call and shared by every test.
    // Its directory lives until the process exits.
    static Keys& Get()
    {
        static Keys keys;
        return keys;
    }
    QTemporaryDir dir;
    MinisignKey signer;
    MinisignKey stranger;
    QByteArray data;

private:
    Keys()
    {
        signer = MakeMinisignKey(dir.path(), QStringLiteral("signer"));
        stranger = MakeMinisignKey(dir.path(), QStringLiteral("stranger"));
        // A fixed byte pattern, the same in every run.
        for (int i = 0; i < 70000; ++i)
            data.append(char((i * 131 + 7) % 256));
    }
};

struct Sample {
    QByteArray data;
    QByteArray signature;
    QByteArray key;
};

struct Case {
    const char* name;
    bool legacy;  // signed in the plain form instead of the prehashed default
    // Changes the signer's good sample; null keeps it.
    std::function<void(Keys&, Sample&)> change;
    // The expected verdict. It also decides whether the error must be empty and whether the signed
    // file name must be found.
    bool valid;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

QByteArray ReplaceLine(const QByteArray& signature, int index, const QByteArray& line)
{
    QList<QByteArray> lines = signature.split('\n');
    lines[index] = line;
    return lines.join('\n');
}

QByteArray SignatureBytes(const QByteArray& signature)
{
    // Decodes the second line; with fewer lines, value(1) gives an empty array.
    return QByteArray::fromBase64(signature.split('\n').value(1));
}

const Case kCases[] = {
    {"PrehashedBySigner", false, nullptr, true},
    {"LegacyBySigner", true, nullptr, true},
    {"WholePublicKeyFile", false, [](Keys& k, Sample& s) { s.key = ReadFile(k.signer.publicFile); }, true},
    {"WindowsLineEnds", false, [](Keys&, Sample& s) { s.signature.replace("\n", "\r\n"); }, true},
    {"EmptyData", false,
     [](Keys& k, Sample& s) {
         s.data.clear();
         s.signature = MinisignSign(k.signer, s.data, k.dir.path());
     },
     true},
    {"PrehashedTamperedData", false, [](Keys&, Sample& s) { s.data[40000] = char(s.data[40000] ^ 1); }, false},
    {"LegacyTamperedData", true, [](Keys&, Sample& s) { s.data.append('x'); }, false},
    {"PrehashedByAnotherKey", false,
     [](Keys& k, Sample& s) { s.signature = MinisignSign(k.stranger, s.data, k.dir.path()); }, false},
    {"LegacyByAnotherKey", true,
     [](Keys& k, Sample& s) { s.signature = MinisignSign(k.stranger, s.data, k.dir.path(), true); }, false},
    {"AnotherKeyUnderTheSignersKeyId", false,
     [](Keys& k, Sample& s) {
         // The stranger's signature relabelled with the signer's key id: the id alone proves nothing.
         const QByteArray theirs = MinisignSign(k.stranger, s.data, k.dir.path());
         QByteArray raw = SignatureBytes(theirs);
         // Bytes 2 to 9 of the decoded line, after the two algorithm bytes, are overwritten with
         // the same bytes of the signer's decoded public key line.
         raw.replace(2, 8, QByteArray::fromBase64(k.signer.publicLine).mid(2, 8));
         s.signature = ReplaceLine(theirs, 1, raw.toBase64());
     },
     false},
    {"AlteredTrustedComment", false,
     [](Keys&, Sample& s) { s.signature = ReplaceLine(s.signature, 2, "trusted comment: timestamp:0\tfile:other"); },
     false},
    {"GarbageSignatureFile", false,
     [](Keys&, Sample& s) { s.signature = "<html><body>Welcome to the hotel network</body></html>\n"; }, false},
    {"EmptySignatureFile", false, [](Keys&, Sample& s) { s.signature.clear(); }, false},
    {"TruncatedSignatureLine", false,
     [](Keys&, Sample& s) { s.signature = ReplaceLine(s.signature, 1, s.signature.split('\n')[1].left(60)); }, false},
    {"UnknownAlgorithm", true,
     [](Keys&, Sample& s) {
         QByteArray raw = SignatureBytes(s.signature);
         // The second algorithm byte, 'd' or 'D' in the real forms, is replaced with one neither
         // form uses.
         raw[1] = 'X';
         s.signature = ReplaceLine(s.signature, 1, raw.toBase64());
     },
     false},
    {"PublicKeyNotAKey", false, [](Keys&, Sample& s) { s.key = "not a key"; }, false},
    {"NoPublicKey", false, [](Keys&, Sample& s) { s.key.clear(); }, false},
};

class MinisignSignature : public ::testing::TestWithParam<Case> {};

TEST_P(MinisignSignature, IsAcceptedOnlyWhenValid)
{
    Keys& keys = Keys::Get();
    ASSERT_TRUE(keys.dir.isValid());
    ASSERT_FALSE(keys.signer.publicLine.isEmpty());
    // Each case starts from a good signature by the signer, in the legacy or the prehashed form as
    // the case says.
    Sample sample{keys.data, MinisignSign(keys.signer, keys.data, keys.dir.path(), GetParam().legacy),
                  keys.signer.publicLine};
    if (GetParam().change)
        GetParam().change(keys, sample);
    // Preset to a non-empty text, so an empty error on success proves the function cleared it.
    QString error = QStringLiteral("unset");
    QByteArray comment;
    const bool valid = os::VerifyMinisignSignature(sample.data, sample.signature, sample.key, &error, &comment);
    EXPECT_EQ(valid, GetParam().valid) << error.toStdString();
    EXPECT_EQ(error.isEmpty(), GetParam().valid) << error.toStdString();
    // The signed comment is handed out only with a valid signature; minisign names the file in it.
    EXPECT_EQ(os::MinisignSignedFileName(comment), GetParam().valid ? QByteArray("to-sign") : QByteArray());

    // The same verdict for the data in a file, read in pieces or mapped.
    const QString path = keys.dir.filePath(QStringLiteral("on-disk"));
    WriteFile(path, sample.data);
    QString fileError = QStringLiteral("unset");
    EXPECT_EQ(os::VerifyMinisignSignatureOfFile(path, sample.signature, sample.key, &fileError), GetParam().valid)
        << fileError.toStdString();
    // The file form must report exactly the error text the in-memory check did.
    EXPECT_EQ(fileError, error);
}

TEST(MinisignSignatureFile, MissingFileIsRefused)
{
    Keys& keys = Keys::Get();
    const QByteArray signature = MinisignSign(keys.signer, keys.data, keys.dir.path());
    QString error;
    EXPECT_FALSE(os::VerifyMinisignSignatureOfFile(keys.dir.filePath(QStringLiteral("absent")), signature,
                                                   keys.signer.publicLine, &error));
    // The error names the file it could not read.
    EXPECT_TRUE(error.contains(QStringLiteral("absent"))) << error.toStdString();
}

TEST(MinisignSignedFileName, IsTheFileFieldOfTheTrustedComment)
{
    // Only a tab-separated field starting with "file:" counts. A name after other words or a
    // "profile:" field gives an empty result.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"timestamp:1700000000\tfile:ZorvikUP.zip\thashed", "ZorvikUP.zip"},
        {"timestamp:1700000000\tfile:ZorvikpatchUP.zip", "ZorvikpatchUP.zip"},
        {"file:a b.zip", "a b.zip"},
        {"Zorvik 1.0.8.0 ZorvikUP.zip", ""},
        {"timestamp:1\tprofile:ZorvikUP.zip", ""},
        {"", ""},
    };
    for (const auto& [comment, name] : cases)
        EXPECT_EQ(os::MinisignSignedFileName(comment), name) << comment.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, MinisignSignature, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MinisignSignatureForm, PrehashedIsTheToolsDefaultAndLegacyIsPlain)
{
    // Both algorithms really are exercised by the cases above.
    Keys& keys = Keys::Get();
    const QByteArray prehashed = MinisignSign(keys.signer, keys.data, keys.dir.path());
    const QByteArray legacy = MinisignSign(keys.signer, keys.data, keys.dir.path(), true);
    // The prehashed form starts with "ED" and the legacy form with "Ed", so both kinds of case
    // really check different algorithms.
    EXPECT_EQ(SignatureBytes(prehashed).left(2), QByteArray("ED"));
    EXPECT_EQ(SignatureBytes(legacy).left(2), QByteArray("Ed"));
}

} // namespace
