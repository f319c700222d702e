#pragma once

// Layout of the version information that the build places into an executable's ".zorvik_version"
// section, and the compile-time builder that the generated source of zorvik_add_version_info uses.
//
// All numbers are little-endian.
//   header  : "ZVKVERS1" (8 bytes), u32 record length, u32 entry count
//   fixed   : FixedFileInfo (13 × u32), the answer to the root block "\"
//   entries : u16 key length (with its zero), u16 value length, key, value, padded to 4 bytes
// Entry keys are full sub-block paths: "\VarFileInfo\Translation" holds one u32 (language in the
// low 16 bits, code page in the high 16 bits); "\StringFileInfo\<translation>\FileVersion" and,
// where the build names the program, "\StringFileInfo\<translation>\OriginalFilename" hold
// zero-terminated strings. Readers look entries up by key, so records without the name still read.

#include <array>
#include <cstddef>
#include <cstdint>

namespace version_record {

inline constexpr char kSectionName[] = ".zorvik_version";
inline constexpr char kMagic[8] = {'Z', 'V', 'K', 'V', 'E', 'R', 'S', '1'};
inline constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kFixedSize = 13 * 4;
inline constexpr std::size_t kEntryHeaderSize = 4;

// File types of the fixed information, with the values Windows gives them.
enum : std::uint32_t {
    VFT_UNKNOWN = 0,
    VFT_APP = 1,
    VFT_DLL = 2,
    VFT_DRV = 3,
    VFT_FONT = 4,
    VFT_VXD = 5,
    VFT_STATIC_LIB = 7,
};

// The fixed file information as Windows lays it out (VS_FIXEDFILEINFO).
struct FixedFileInfo {
    std::uint32_t signature;
    std::uint32_t structVersion;
    std::uint32_t fileVersionMS;
    std::uint32_t fileVersionLS;
    std::uint32_t productVersionMS;
    std::uint32_t productVersionLS;
    std::uint32_t fileFlagsMask;
    std::uint32_t fileFlags;
    std::uint32_t fileOS;
    std::uint32_t fileType;
    std::uint32_t fileSubtype;
    std::uint32_t fileDateMS;
    std::uint32_t fileDateLS;
};
static_assert(sizeof(FixedFileInfo) == kFixedSize);

inline constexpr char kTranslationKey[] = "\\VarFileInfo\\Translation";
inline constexpr char kStringPrefix[] = "\\StringFileInfo\\";
inline constexpr char kFileVersionSuffix[] = "\\FileVersion";
inline constexpr char kOriginalFilenameSuffix[] = "\\OriginalFilename";
// "\StringFileInfo\" + 8 hexadecimal digits + suffix + zero
constexpr std::size_t StringKeySize(std::size_t suffixSize) { return sizeof kStringPrefix - 1 + 8 + suffixSize; }
inline constexpr std::size_t kFileVersionKeySize = StringKeySize(sizeof kFileVersionSuffix);
inline constexpr std::size_t kOriginalFilenameKeySize = StringKeySize(sizeof kOriginalFilenameSuffix);

constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
constexpr std::size_t EntrySize(std::size_t keySize, std::size_t valueSize)
{
    return Align4(kEntryHeaderSize + keySize + valueSize);
}

// NameSize 1 (an empty name) leaves the OriginalFilename entry out.
template <bool WithTranslation, std::size_t VersionSize, std::size_t NameSize>
constexpr std::size_t RecordSize()
{
    return kHeaderSize + kFixedSize + (WithTranslation ? EntrySize(sizeof kTranslationKey, 4) : 0)
        + EntrySize(kFileVersionKeySize, VersionSize) + (NameSize > 1 ? EntrySize(kOriginalFilenameKeySize, NameSize) : 0);
}

namespace detail {
template <std::size_t N>
struct Writer {
    std::array<unsigned char, N> bytes{};
    std::size_t at = 0;

    constexpr void U8(unsigned value) { bytes[at++] = static_cast<unsigned char>(value & 0xFF); }
    constexpr void U16(std::uint32_t value) { U8(value); U8(value >> 8); }
    constexpr void U32(std::uint32_t value) { U16(value & 0xFFFF); U16(value >> 16); }
    constexpr void Text(const char* text, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            U8(static_cast<unsigned char>(text[i]));
    }
    constexpr void Pad() { while (at % 4 != 0) U8(0); }
    // One entry of the string table of the given translation.
    template <std::size_t SuffixSize, std::size_t ValueSize>
    constexpr void String(const char (&suffix)[SuffixSize], std::uint32_t translation, const char (&value)[ValueSize])
    {
        U16(StringKeySize(SuffixSize));
        U16(ValueSize);
        Text(kStringPrefix, sizeof kStringPrefix - 1);
        for (int shift = 28; shift >= 0; shift -= 4)
            U8(static_cast<unsigned char>("0123456789ABCDEF"[(translation >> shift) & 0xF]));
        Text(suffix, SuffixSize);
        Text(value, ValueSize);
        Pad();
    }
};

// "a.b.c.d" packed as Windows packs file versions; parts that are not numbers count as 0.
template <std::size_t N>
constexpr std::array<std::uint32_t, 4> VersionParts(const char (&version)[N])
{
    std::array<std::uint32_t, 4> parts{};
    std::size_t part = 0;
    for (std::size_t i = 0; i + 1 < N && version[i] != 0 && part < 4; ++i) {
        if (version[i] == '.')
            ++part;
        else if (version[i] >= '0' && version[i] <= '9')
            parts[part] = (parts[part] * 10 + static_cast<std::uint32_t>(version[i] - '0')) & 0xFFFF;
        else
            break;
    }
    return parts;
}
} // namespace detail

// The record for one FileVersion string and the name the program is built as (OriginalFilename;
// empty: none). translation is language << 16 | code page, as in the key "080403A8"; without
// WithTranslation the string table is there but no translation names it.
template <bool WithTranslation, std::size_t VersionSize, std::size_t NameSize>
constexpr auto Make(const char (&fileVersion)[VersionSize], const char (&originalFilename)[NameSize],
                    std::uint32_t fileType, std::uint32_t translation)
{
    constexpr std::size_t size = RecordSize<WithTranslation, VersionSize, NameSize>();
    detail::Writer<size> w;
    w.Text(kMagic, sizeof kMagic);
    w.U32(size);
    w.U32((WithTranslation ? 1 : 0) + 1 + (NameSize > 1 ? 1 : 0));

    const auto parts = detail::VersionParts(fileVersion);
    w.U32(kFixedSignature);
    w.U32(0x00010000);
    w.U32(parts[0] << 16 | parts[1]);
    w.U32(parts[2] << 16 | parts[3]);
    w.U32(parts[0] << 16 | parts[1]);
    w.U32(parts[2] << 16 | parts[3]);
    w.U32(0x3F);
    w.U32(0);
    w.U32(0x00040004);  // VOS_NT_WINDOWS32, the value Windows tools write
    w.U32(fileType);
    w.U32(0);
    w.U32(0);
    w.U32(0);

    const std::uint32_t language = translation >> 16;
    const std::uint32_t codePage = translation & 0xFFFF;
    if constexpr (WithTranslation) {
        w.U16(sizeof kTranslationKey);
        w.U16(4);
        w.Text(kTranslationKey, sizeof kTranslationKey);
        w.U16(language);
        w.U16(codePage);
        w.Pad();
    }

    w.String(kFileVersionSuffix, translation, fileVersion);
    if constexpr (NameSize > 1)
        w.String(kOriginalFilenameSuffix, translation, originalFilename);
    return w.bytes;
}

} // namespace version_record
