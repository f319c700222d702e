#pragma once

// A 32-bit serial number of the file system that holds a path.

#include <cstdint>
#include <optional>

namespace os {

// The low word of the file system ID that statfs reports. ext4, XFS and Btrfs derive it from the
// file system's UUID, so it stays the same across reboots and changes when the volume is made
// again, like a Windows volume serial; no root-only file is read. Empty optional when the
// path cannot be asked.
std::optional<std::uint32_t> VolumeSerialNumber(const char* path);

} // namespace os
