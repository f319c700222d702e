/*
 * Serves a version record, read from an ELF section of a file, the way the version-info calls do:
 * its size, a copy into the caller's buffer, and lookups of the fixed part or of a named entry.
 * Before the size or the copy uses a record, ReadRecord checks its header, fixed part and every
 * entry against the record's stated length.
 */
#include "vcl/version_info.h"

#include "os/elf_file.h"
#include "os/version_record.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// An upper bound that keeps a damaged file from making us allocate without end.
constexpr std::size_t kMaxRecord = 1 << 20;

std::uint32_t LoadU32(const unsigned char* at)
{
    // Assembles the value little-endian whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8
        | static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t LoadU16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// A view into the record: the key excludes its terminating zero, and value points just past the
// key, valueSize bytes long.
struct Entry {
    std::string_view key;
    const unsigned char* value;
    std::uint16_t valueSize;
};

// Walks the entries of a record of the given length; false when one does not fit in it.
template <class Visit>
bool ForEachEntry(const unsigned char* record, std::uint32_t length, Visit&& visit)
{
    // The entry count sits at offset 12 of the header; the first entry follows the header and the
    // fixed part.
    const std::uint32_t count = LoadU32(record + 12);
    std::size_t at = version_record::kHeaderSize + version_record::kFixedSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (length - at < version_record::kEntryHeaderSize)
            return false;
        const std::uint16_t keySize = LoadU16(record + at);
        const std::uint16_t valueSize = LoadU16(record + at + 2);
        const std::size_t size = version_record::EntrySize(keySize, valueSize);
        // A zero key size leaves no room for the terminator that the next check reads.
        if (keySize == 0 || length - at < size)
            return false;
        const auto* key = reinterpret_cast<const char*>(record + at + version_record::kEntryHeaderSize);
        // The key must end in a zero byte within its stated size, so the view never runs past it.
        if (key[keySize - 1] != 0)
            return false;
        // visit returning true stops the walk early and counts as success; RecordLength's visitor
        // never stops, so every entry gets checked.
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
    // The stated length sits at offset 8 and must lie between the minimum and the bytes actually
    // read.
    const std::uint32_t length = LoadU32(data + 8);
    if (length < minimum || length > available)
        return 0;
    if (LoadU32(data + version_record::kHeaderSize) != version_record::kFixedSignature)
        return 0;
    return ForEachEntry(data, length, [](const Entry&) { return false; }) ? length : 0;
}

// The record of the file's version section, checked; empty when there is none.
std::vector<unsigned char> ReadRecord(const char* path)
{
    if (path == nullptr)
        return {};
    auto section = os::ReadElfSection(path, version_record::kSectionName, kMaxRecord);
    if (!section || section->empty())
        return {};
    std::vector<unsigned char> bytes = std::move(*section);
    // Bytes past the stated length are cut off; a malformed record gives length 0, so the result
    // is empty.
    const std::uint32_t length = RecordLength(bytes.data(), bytes.size());
    bytes.resize(length);
    return bytes;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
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
    // A buffer smaller than the record fails without copying anything.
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
    const std::uint32_t recordLength = LoadU32(record + 8);
    const std::string_view wanted(subBlock);
    // A lone backslash asks for the fixed part, which starts right after the header.
    if (wanted == "\\") {
        *value = record + version_record::kHeaderSize;
        *length = version_record::kFixedSize;
        return true;
    }
    bool found = false;
    // The first key equal to the query, ignoring ASCII letter case, wins and stops the walk; a
    // malformed entry before it ends the walk with found still false.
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
