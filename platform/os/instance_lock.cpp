#include "os/instance_lock.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {
// A folder that no other user can put a file into or take one out of: the user's, mode 0700.
bool IsPrivateFolder(const std::string& dir, bool followLink)
{
    struct stat st {};
    const int result = followLink ? stat(dir.c_str(), &st) : lstat(dir.c_str(), &st);
    return result == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::string MadePrivateFolder(const std::string& dir)
{
    mkdir(dir.c_str(), 0700);
    return IsPrivateFolder(dir, false) ? dir : std::string();
}

// In the user's cache folder, which only the user can make. The machine's name keeps the locks
// of one home shared by several machines apart.
std::string CacheLockDirectory()
{
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        cache = std::string(home) + "/.cache";
    else
        return {};
    mkdir(cache.c_str(), 0700);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    return MadePrivateFolder(cache + "/zorvik-" + host);
}

// The user's runtime folder; else /tmp/zorvik-<uid> unless another user took that name first;
// else a folder in the user's cache.
std::string LockDirectory()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && IsPrivateFolder(runtime, true))
        return runtime;
    const std::string shared = MadePrivateFolder("/tmp/zorvik-" + std::to_string(getuid()));
    return shared.empty() ? CacheLockDirectory() : shared;
}
} // namespace

bool CreateInstanceLock(const QString& name)
{
    const std::string dir = LockDirectory();
    if (dir.empty())
        return false;
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    const std::string path = dir + "/instance-" + digest.toStdString() + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, until the process ends
}

} // namespace os
