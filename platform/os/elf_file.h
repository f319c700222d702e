#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Identity and sections of ELF files.

namespace os {

// The bytes of the section called name in the ELF file at path, when the file has this machine's
// byte order and the section holds file contents of at most maxSize bytes. Empty optional when the
// file cannot be read, is no such ELF file, or has no such section.
std::optional<std::vector<unsigned char>> ReadElfSection(const char* path, const char* name, std::size_t maxSize);

// What an ELF file is built for, from its header.
struct ElfIdentity {
    unsigned char elfClass = 0;   // ELFCLASS32 or ELFCLASS64
    unsigned char byteOrder = 0;  // ELFDATA2LSB or ELFDATA2MSB
    std::uint16_t machine = 0;    // e_machine (EM_X86_64, ...)
    std::uint16_t type = 0;       // e_type (ET_EXEC, ET_DYN, ...)

    bool operator==(const ElfIdentity&) const = default;
    // An executable or a position-independent one (which the kernel also runs).
    bool IsProgram() const;
};

// The identity of the ELF file at path; empty when the file cannot be read or is no ELF file of
// a known class and byte order.
std::optional<ElfIdentity> ReadElfIdentity(const char* path);

} // namespace os
