#include "os/volume.h"

#include <sys/vfs.h>

namespace os {

std::optional<std::uint32_t> VolumeSerialNumber(const char* path)
{
    struct statfs info {};
    if (path == nullptr || ::statfs(path, &info) != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(info.f_fsid.__val[0]);
}

} // namespace os
