#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// Sections of ELF files.

namespace os {

// The bytes of the section called name in the ELF file at path, when the file has this machine's
// byte order and the section holds file contents of at most maxSize bytes. Empty optional when the
// file cannot be read, is no such ELF file, or has no such section.
std::optional<std::vector<unsigned char>> ReadElfSection(const char* path, const char* name, std::size_t maxSize);

} // namespace os
