/*
 * Reads an executable's version record from its ELF file and answers queries on it in the manner
 * of the Windows version-resource calls. ReadRecord opens the file, finds the named section
 * through the ELF section headers, reads it and keeps it only if RecordLength accepts its header,
 * fixed block and every entry. GetFileVersionInfoSize and GetFileVersionInfo each repeat that
 * whole read, so the size passed to the second call must come from the first. VerQueryValue then
 * works only on the bytes that GetFileVersionInfo copied. It returns pointers into that block
 * rather than copies.
 */
#include "version_info.h"

#include "version_record.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// Upper bounds that keep a damaged file from making us allocate without end.
constexpr std::uint64_t kMaxSections = 1 << 20;
// 16 MiB for the section-name string table; 1 MiB for both the section count and the record.
constexpr std::uint64_t kMaxNameTable = 16 << 20;
constexpr std::uint64_t kMaxRecord = 1 << 20;

// Owns one read-only descriptor; O_CLOEXEC keeps it out of any program this process executes.
class File {
public:
    explicit File(const char* path) : FFd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    // Not copyable, so the descriptor is closed exactly once.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return FFd >= 0; }

    // Reads exactly size bytes at offset with pread, which leaves the file position alone. Short
    // reads are continued and EINTR is retried. End of file (n == 0) fails, so a section that
    // reaches past the end of the file is rejected.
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
    // The section headers are read straight into Shdr structs, so an entry size other than
    // sizeof(Shdr) cannot be read this way.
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
    // SHN_XINDEX in e_shstrndx means the name table's index is too large for the header and is
    // kept in sh_link of section 0.
    if (nameIndex == SHN_XINDEX)
        nameIndex = first.sh_link;
    // Bounds the vector below and makes sections[nameIndex] a valid index.
    if (count == 0 || count > kMaxSections || nameIndex >= count)
        return std::nullopt;

    std::vector<Shdr> sections(count);
    if (!file.Read(header.e_shoff, sections.data(), count * sizeof(Shdr)))
        return std::nullopt;

    const Shdr& names = sections[nameIndex];
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxNameTable)
        return std::nullopt;
    std::vector<char> table(names.sh_size);
    if (!file.Read(names.sh_offset, table.data(), table.size()))
        return std::nullopt;

    const std::string_view wanted(name);
    for (const Shdr& section : sections) {
        // SHT_NOBITS sections occupy no bytes in the file, so their offset cannot be read. The
        // sh_name bound keeps start inside the table.
        if (section.sh_name >= table.size() || section.sh_type == SHT_NOBITS)
            continue;
        const char* start = table.data() + section.sh_name;
        // strnlen is bounded by the bytes left in the table, so a name with no terminating NUL at
        // the end of the table stays inside it.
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
    // The header structs are read in host layout, so only files in the host's byte order are
    // accepted.
    constexpr unsigned char nativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != nativeData)
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64)
        return FindSection<Elf64_Ehdr, Elf64_Shdr>(file, name);
    if (ident[EI_CLASS] == ELFCLASS32)
        return FindSection<Elf32_Ehdr, Elf32_Shdr>(file, name);
    return std::nullopt;
}

// Little-endian whatever the host is: bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t LoadU32(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8
        | static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t LoadU16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

struct Entry {
    std::string_view key;
    const unsigned char* value;
    std::uint16_t valueSize;
};

// Walks the entries of a record of the given length; false when one does not fit in it.
template <class Visit>
bool ForEachEntry(const unsigned char* record, std::uint32_t length, Visit&& visit)
{
    // The entry count is stored at offset 12 and the entries start right after the fixed block.
    // Each entry is two 16-bit sizes followed by the key and then the value.
    const std::uint32_t count = LoadU32(record + 12);
    std::size_t at = version_record::kHeaderSize + version_record::kFixedSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // at never passes length, because each step below is taken only after checking that the
        // whole entry fits, so this subtraction cannot wrap.
        if (length - at < version_record::kEntryHeaderSize)
            return false;
        const std::uint16_t keySize = LoadU16(record + at);
        const std::uint16_t valueSize = LoadU16(record + at + 2);
        const std::size_t size = version_record::EntrySize(keySize, valueSize);
        if (keySize == 0 || length - at < size)
            return false;
        const auto* key = reinterpret_cast<const char*>(record + at + version_record::kEntryHeaderSize);
        // keySize counts the terminating NUL, so "FileVersion" has keySize 12 and the key view
        // holds 11 characters.
        if (key[keySize - 1] != 0)
            return false;
        // A visitor returning true stops the walk early, and that still counts as success.
        if (visit(Entry{std::string_view(key, keySize - 1), record + at + version_record::kEntryHeaderSize + keySize,
                        valueSize}))
            return true;
        at += size;
    }
    return true;
}

// Length of a well-formed record at the start of data, 0 otherwise.
std::uint32_t RecordLength(const unsigned char* data, std::uint64_t available)
{
    constexpr std::size_t minimum = version_record::kHeaderSize + version_record::kFixedSize;
    if (available < minimum || std::memcmp(data, version_record::kMagic, sizeof version_record::kMagic) != 0)
        return 0;
    const std::uint32_t length = LoadU32(data + 8);
    if (length < minimum || length > available)
        return 0;
    if (LoadU32(data + version_record::kHeaderSize) != version_record::kFixedSignature)
        return 0;
    // The visitor never stops the walk, so every entry is checked for fit. The record is accepted
    // only if all of them fit.
    return ForEachEntry(data, length, [](const Entry&) { return false; }) ? length : 0;
}

// The record of the file's version section, checked; empty when there is none.
std::vector<unsigned char> ReadRecord(const char* path)
{
    if (path == nullptr)
        return {};
    const File file(path);
    if (!file.IsOpen())
        return {};
    const auto section = FindSection(file, version_record::kSectionName);
    if (!section || section->size == 0 || section->size > kMaxRecord)
        return {};
    std::vector<unsigned char> bytes(section->size);
    if (!file.Read(section->offset, bytes.data(), bytes.size()))
        return {};
    const std::uint32_t length = RecordLength(bytes.data(), bytes.size());
    // Trims the section to the record's own length. A rejected record gives length 0 and an empty
    // vector, the same as having no record.
    bytes.resize(length);
    return bytes;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A–Z are folded, so non-ASCII bytes of a key must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::uint32_t GetFileVersionInfoSize(const char* path)
{
    return static_cast<std::uint32_t>(ReadRecord(path).size());
}

bool GetFileVersionInfo(const char* path, std::uint32_t size, void* data)
{
    const std::vector<unsigned char> record = ReadRecord(path);
    // The file is read again here. If it changed since GetFileVersionInfoSize, a larger record no
    // longer fits and the call fails.
    if (record.empty() || data == nullptr || size < record.size())
        return false;
    std::memcpy(data, record.data(), record.size());
    return true;
}

bool VerQueryValue(const void* block, const char* subBlock, const void** value, std::uint32_t* length)
{
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr)
        return false;
    const auto* record = static_cast<const unsigned char*>(block);
    // The block is trusted to be one that GetFileVersionInfo filled. The length stored in it
    // bounds the entry walk.
    const std::uint32_t recordLength = LoadU32(record + 8);
    const std::string_view wanted(subBlock);
    // This literal is a single backslash, which selects the fixed block that follows the header.
    if (wanted == "\\") {
        *value = record + version_record::kHeaderSize;
        *length = version_record::kFixedSize;
        return true;
    }
    bool found = false;
    // The first entry whose key matches wins, and the walk stops there.
    ForEachEntry(record, recordLength, [&](const Entry& entry) {
        if (!SameIgnoringAsciiCase(entry.key, wanted))
            return false;
        *value = entry.value;
        *length = entry.valueSize;
        found = true;
        return true;
    });
    return found;
}
