/*
 * Takes an exclusive flock on a file opened through OwnedFolder, retrying only when a signal
 * interrupts the wait; FFd keeps the lock until Release closes it.
 */
#include "os/file_lock.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace os {

Distrust FileLock::Acquire(const OwnedFolder& folder, const QString& name)
{
    // Drops any earlier lock first, so a failed Acquire leaves FFd at -1.
    Release();
    int fd = -1;
    if (Distrust distrust = folder.OpenFile(name, &fd))
        return distrust;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Distrust failed;
            failed.kind = Distrust::kFailed;
            failed.path = folder.Path(name);
            failed.error = errno;
            ::close(fd);
            return failed;
        }
    }
    FFd = fd;
    return {};
}

void FileLock::Release()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

} // namespace os
