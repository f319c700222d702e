#pragma once

// The version information of an executable, read from the file itself: the record that
// zorvik_add_version_info places into its ".zorvik_version" ELF section (layout in
// version_record.h). The three calls answer what the Windows version-resource calls answer.

#include <cstdint>

// Size in bytes of the file's version information; 0 when the file has none or cannot be read.
std::uint32_t GetFileVersionInfoSize(const char* path);

// Reads the version information into data, which holds size bytes (the size given above).
// False when the file cannot be read, has no valid record or the record does not fit.
bool GetFileVersionInfo(const char* path, std::uint32_t size, void* data);

// Points value at a sub-block of a block that GetFileVersionInfo filled: "\" gives the fixed
// file information; otherwise an entry's full key, compared without regard to ASCII case.
// length receives the value's size in bytes. False when there is no such sub-block.
bool VerQueryValue(const void* block, const char* subBlock, const void** value, std::uint32_t* length);
