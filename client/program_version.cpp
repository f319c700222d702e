#include "program_version.h"

#include "os/version_record.h"
#include "vcl/version_info.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// A version text is cut to 63 bytes: what the update check posts never grows past that.
constexpr std::size_t kVersionBound = 63;

bool IsVersionedFileType(std::uint32_t type)
{
    using namespace version_record;
    return type == VFT_APP || type == VFT_DLL || type == VFT_VXD || type == VFT_STATIC_LIB;
}

// The bytes of a zero-terminated text cut to bound bytes, without splitting a UTF-8 character.
QString BoundedText(const char* text, std::size_t available, std::size_t bound)
{
    const std::size_t length = ::strnlen(text, available);
    std::size_t n = std::min(length, bound);
    if (n < length)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    return QString::fromUtf8(text, static_cast<qsizetype>(n));
}

// A string of the executable's version information, from the string table its translation
// names; empty when the file has no such string or is not of a versioned type.
QString VersionStringOf(const QString& executablePath, const char* name)
{
    const QByteArray path = QFile::encodeName(executablePath);
    const std::uint32_t size = GetFileVersionInfoSize(path.constData());
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfo(path.constData(), size, data.data()))
        return {};

    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!VerQueryValue(data.data(), "\\", &value, &length) || length < sizeof(version_record::FixedFileInfo))
        return {};
    version_record::FixedFileInfo fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    if (!IsVersionedFileType(fixed.fileType))
        return {};

    QString translation;
    if (VerQueryValue(data.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        std::uint32_t first = 0;
        std::memcpy(&first, value, sizeof first);
        translation = QString::asprintf("%04X%04X", first & 0xFFFF, first >> 16);
    }

    const QByteArray key = QStringLiteral("\\StringFileInfo\\%1\\%2").arg(translation, QLatin1String(name)).toLatin1();
    if (!VerQueryValue(data.data(), key.constData(), &value, &length))
        return {};
    return BoundedText(static_cast<const char*>(value), length, kVersionBound);
}

// The parts of a version text, each without leading zeros; empty when it is no version.
std::optional<QStringList> VersionParts(const QString& text)
{
    QStringList parts = text.split(QLatin1Char('.'));
    for (QString& part : parts) {
        if (part.isEmpty())
            return std::nullopt;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        while (part.size() > 1 && part.startsWith(QLatin1Char('0')))
            part.remove(0, 1);
    }
    return parts;
}

} // namespace

QString AppVersionOf(const QString& executablePath)
{
    return VersionStringOf(executablePath, "FileVersion");
}

QString OriginalFileNameOf(const QString& executablePath)
{
    return VersionStringOf(executablePath, "OriginalFilename");
}

std::optional<int> CompareFileVersions(const QString& a, const QString& b)
{
    auto left = VersionParts(a);
    auto right = VersionParts(b);
    if (!left || !right)
        return std::nullopt;
    while (left->size() < right->size())
        left->append(QStringLiteral("0"));
    while (right->size() < left->size())
        right->append(QStringLiteral("0"));
    for (qsizetype i = 0; i < left->size(); ++i) {
        const QString& x = left->at(i);
        const QString& y = right->at(i);
        // Without leading zeros the longer number is the larger one.
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (const int order = x.compare(y); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

