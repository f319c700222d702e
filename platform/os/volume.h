#pragma once

// A 32-bit serial number of the file system that holds a path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// The low word of the file system ID that statfs reports. ext4 and Btrfs derive that ID from the
// file system's UUID, so it stays the same across reboots and changes when the volume is made
// again, like a Windows volume serial. XFS, f2fs and others report the device number instead,
// which every machine with the same disk layout shares: for them the UUID is folded as ext4 folds
// it (the device's superblock when it is readable, else udev's /dev/disk/by-uuid links), and the
// device number stays only when no UUID can be read. Empty optional when the path cannot be asked.
std::optional<std::uint32_t> VolumeSerialNumber(const char* path);

// The low word of the ID that ext4 derives from a UUID ("xxxxxxxx-xxxx-…", 32 hex digits): the
// UUID's first and last eight bytes as little-endian 64-bit numbers, exclusive-or'ed. Empty
// optional for a text that is no such UUID.
std::optional<std::uint32_t> Ext4FileSystemId(std::string_view uuid);

// The serial for a file system ID (both words, low word first) of a file system on device:
// the ID's low word unless the ID is the device number, then the folded UUID when there is one.
std::uint32_t SerialOfFileSystem(std::uint32_t idLow, std::uint32_t idHigh, std::uint64_t device,
                                 const std::optional<std::string>& uuid);

} // namespace os
