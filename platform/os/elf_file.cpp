/*
 * Reads ELF files through a small owner of a read-only descriptor whose Read fills a buffer with
 * pread. ReadElfIdentity decodes class, byte order, type and machine from the first 20 header
 * bytes, in either byte order. ReadElfSection calls FindSection, which checks the identification,
 * picks the 32- or 64-bit header types, and loads the section table and its name string table to
 * find the named section's offset and size. ReadElfSection then reads those bytes. Every failure
 * yields an empty optional.
 */
#include "os/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace os {
namespace {

// Upper bounds that keep a damaged file from making us allocate without end.
constexpr std::uint64_t kMaxSections = 1 << 20;
constexpr std::uint64_t kMaxNameTable = 16 << 20;

// Owns one read-only descriptor; a failed open leaves FFd negative, which IsOpen reports and the
// destructor skips.
class File {
public:
    explicit File(const char* path) : FFd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return FFd >= 0; }

    // Loops because pread may return fewer bytes than asked; end of file (0) or any error other
    // than EINTR gives false, so a short file reads as a failure.
    bool Read(std::uint64_t offset, void* data, std::uint64_t size) const
    {
        auto* out = static_cast<unsigned char*>(data);
        while (size > 0) {
            const ssize_t n = ::pread(FFd, out, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

private:
    int FFd;
};

struct Section {
    std::uint64_t offset;
    std::uint64_t size;
};

template <class Ehdr, class Shdr>
std::optional<Section> FindSection(const File& file, const char* name)
{
    Ehdr header;
    // A section header size other than the struct's would misalign every entry read below.
    if (!file.Read(0, &header, sizeof header) || header.e_shoff == 0 || header.e_shentsize != sizeof(Shdr))
        return std::nullopt;

    std::uint64_t count = header.e_shnum;
    std::uint32_t nameIndex = header.e_shstrndx;
    Shdr first;
    if (!file.Read(header.e_shoff, &first, sizeof first))
        return std::nullopt;
    // Files with very many sections keep the real counts in section 0.
    if (count == 0)
        count = first.sh_size;
    // Here sh_link of section 0 holds the index of the name table.
    if (nameIndex == SHN_XINDEX)
        nameIndex = first.sh_link;
    // kMaxSections also bounds count * sizeof(Shdr) below: at most 2^20 entries of 64 bytes, 64
    // MiB.
    if (count == 0 || count > kMaxSections || nameIndex >= count)
        return std::nullopt;

    std::vector<Shdr> sections(count);
    if (!file.Read(header.e_shoff, sections.data(), count * sizeof(Shdr)))
        return std::nullopt;

    const Shdr& names = sections[nameIndex];
    // The names must form a non-empty string table, and its size is capped before the vector is
    // allocated.
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxNameTable)
        return std::nullopt;
    std::vector<char> table(names.sh_size);
    if (!file.Read(names.sh_offset, table.data(), table.size()))
        return std::nullopt;

    const std::string_view wanted(name);
    for (const Shdr& section : sections) {
        // SHT_NOBITS sections occupy no file bytes, so their offset would point at unrelated data;
        // name offsets outside the table are skipped.
        if (section.sh_name >= table.size() || section.sh_type == SHT_NOBITS)
            continue;
        const char* start = table.data() + section.sh_name;
        // strnlen stops at the table's end when the last name lacks its terminator.
        const std::string_view candidate(start, ::strnlen(start, table.size() - section.sh_name));
        if (candidate == wanted)
            return Section{section.sh_offset, section.sh_size};
    }
    return std::nullopt;
}

std::optional<Section> FindSection(const File& file, const char* name)
{
    unsigned char ident[EI_NIDENT];
    if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    // Headers are read straight into native structs, so a foreign byte order would give swapped
    // fields; such files are refused rather than converted.
    constexpr unsigned char nativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != nativeData)
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64)
        return FindSection<Elf64_Ehdr, Elf64_Shdr>(file, name);
    if (ident[EI_CLASS] == ELFCLASS32)
        return FindSection<Elf32_Ehdr, Elf32_Shdr>(file, name);
    return std::nullopt;
}

} // namespace

bool ElfIdentity::IsProgram() const
{
    return type == ET_EXEC || type == ET_DYN;
}

std::optional<ElfIdentity> ReadElfIdentity(const char* path)
{
    if (path == nullptr)
        return std::nullopt;
    const File file(path);
    // e_type and e_machine follow the identification bytes in both classes.
    unsigned char head[EI_NIDENT + 4];
    if (!file.IsOpen() || !file.Read(0, head, sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    ElfIdentity identity;
    identity.elfClass = head[EI_CLASS];
    identity.byteOrder = head[EI_DATA];
    if ((identity.elfClass != ELFCLASS32 && identity.elfClass != ELFCLASS64)
        || (identity.byteOrder != ELFDATA2LSB && identity.byteOrder != ELFDATA2MSB) || head[EI_VERSION] != EV_CURRENT)
        return std::nullopt;
    // Reads a 16-bit field in the file's byte order: bytes 0x02, 0x00 give 2 for LSB and 512 for
    // MSB.
    const auto half = [&](int at) {
        const unsigned first = head[at];
        const unsigned second = head[at + 1];
        return static_cast<std::uint16_t>(identity.byteOrder == ELFDATA2LSB ? first | second << 8 : first << 8 | second);
    };
    identity.type = half(EI_NIDENT);
    identity.machine = half(EI_NIDENT + 2);
    return identity;
}

std::optional<std::vector<unsigned char>> ReadElfSection(const char* path, const char* name, std::size_t maxSize)
{
    if (path == nullptr || name == nullptr)
        return std::nullopt;
    const File file(path);
    if (!file.IsOpen())
        return std::nullopt;
    const auto section = FindSection(file, name);
    // maxSize is checked before allocating, so a huge section size never reaches the vector.
    if (!section || section->size > maxSize)
        return std::nullopt;
    std::vector<unsigned char> bytes(section->size);
    if (!file.Read(section->offset, bytes.data(), bytes.size()))
        return std::nullopt;
    return bytes;
}

} // namespace os
