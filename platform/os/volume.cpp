/*
 * Yields a 32-bit serial for the file system holding a path. statfs's file system ID is the
 * starting point. When that ID only repeats the device number, a UUID replaces it: first from the
 * device's superblock through libblkid, else from udev's by-uuid link names. The UUID is then
 * folded into 32 bits as ext4 folds it.
 */
#include "os/volume.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace os {

namespace {

// Deleters for unique_ptr, so every early return still closes the directory, frees the device name
// and frees the probe.
struct DirCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
struct Freer {
    void operator()(char* text) const { std::free(text); }
};
struct ProbeFreer {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

const char* const kUdevUuidLinks = "/dev/disk/by-uuid";

// The UUID in the superblock of the block device; needs read access to the device (root).
std::optional<std::string> ProbedUuid(dev_t device)
{
    const std::unique_ptr<char, Freer> name(blkid_devno_to_devname(device));
    if (!name)
        return std::nullopt;
    const std::unique_ptr<blkid_struct_probe, ProbeFreer> probe(blkid_new_probe_from_filename(name.get()));
    if (!probe)
        return std::nullopt;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
    const char* uuid = nullptr;
    // A failed or ambiguous probe, a missing UUID tag or a null value all give an empty optional,
    // which makes the caller try the udev links instead.
    if (blkid_do_safeprobe(probe.get()) != 0 || blkid_probe_lookup_value(probe.get(), "UUID", &uuid, nullptr) != 0
        || uuid == nullptr)
        return std::nullopt;
    // Copied into a std::string because the looked-up value belongs to the probe, which is freed
    // on return.
    return std::string(uuid);
}

// The name of udev's link to the device, which every user may read.
std::optional<std::string> LinkedUuid(dev_t device)
{
    const std::unique_ptr<DIR, DirCloser> directory(opendir(kUdevUuidLinks));
    if (!directory)
        return std::nullopt;
    // The first link, in directory order, whose target (stat follows the link) is a block device
    // with this device number wins. Its name is the UUID.
    while (const dirent* entry = readdir(directory.get())) {
        const std::string path = std::string(kUdevUuidLinks) + '/' + entry->d_name;
        struct stat target {};
        // Names starting with a dot, such as "." and "..", are skipped.
        if (entry->d_name[0] != '.' && ::stat(path.c_str(), &target) == 0 && S_ISBLK(target.st_mode)
            && target.st_rdev == device)
            return std::string(entry->d_name);
    }
    return std::nullopt;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a character that is no hexadecimal digit, which Ext4FileSystemId rejects.
    return -1;
}

// XFS, f2fs and pseudo file systems report the device number as their ID.
bool IsDeviceNumber(std::uint32_t idLow, std::uint32_t idHigh, std::uint64_t device)
{
    // Both words make up the 64-bit number compared with the device. For example, device 0x803
    // matches idHigh 0 and idLow 0x803.
    return (static_cast<std::uint64_t>(idHigh) << 32 | idLow) == device;
}

} // namespace

std::optional<std::uint32_t> Ext4FileSystemId(std::string_view uuid)
{
    std::array<unsigned char, 16> bytes{};
    std::size_t digits = 0;
    for (const char c : uuid) {
        if (c == '-')
            continue;
        const int value = HexValue(c);
        // Dashes may stand anywhere. A non-hex character, or a 33rd digit, fails at once instead
        // of overflowing the array.
        if (value < 0 || digits == 2 * bytes.size())
            return std::nullopt;
        // Two digits per byte, high nibble first: "1a" becomes 0x1A.
        bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * bytes.size())
        return std::nullopt;
    // The low words of the two little-endian halves; the high words only reach the ID's high word.
    std::uint32_t id = 0;
    for (int i = 3; i >= 0; --i)
        id = id << 8 | static_cast<std::uint32_t>(bytes[i] ^ bytes[8 + i]);
    return id;
}

std::uint32_t SerialOfFileSystem(std::uint32_t idLow, std::uint32_t idHigh, std::uint64_t device,
                                 const std::optional<std::string>& uuid)
{
    // An ID that is not the device number is kept as is, even when a UUID was given. An unparsable
    // UUID keeps it too.
    if (IsDeviceNumber(idLow, idHigh, device) && uuid) {
        if (const std::optional<std::uint32_t> folded = Ext4FileSystemId(*uuid))
            return *folded;
    }
    return idLow;
}

std::optional<std::uint32_t> VolumeSerialNumber(const char* path)
{
    struct statfs info {};
    struct stat node {};
    if (path == nullptr || ::statfs(path, &info) != 0 || ::stat(path, &node) != 0)
        return std::nullopt;
    const auto idLow = static_cast<std::uint32_t>(info.f_fsid.__val[0]);
    const auto idHigh = static_cast<std::uint32_t>(info.f_fsid.__val[1]);
    std::optional<std::string> uuid;
    // Only device-number IDs cause probing, so for ext4 or Btrfs the device and /dev/disk are
    // never touched.
    if (IsDeviceNumber(idLow, idHigh, node.st_dev)) {
        uuid = ProbedUuid(node.st_dev);
        if (!uuid)
            uuid = LinkedUuid(node.st_dev);
    }
    return SerialOfFileSystem(idLow, idHigh, node.st_dev, uuid);
}

} // namespace os
