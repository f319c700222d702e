// Starts one program through the process services, as the client and the updater do.
// Usage: process_starter shell|create TEXT [--hold-lock FILE] [--kill-group]
// Exit code: 0 when started, otherwise the error number.
#include "vcl/files.h"
#include "vcl/process.h"

#include <QString>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 3)
        return 64;
    bool killGroup = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kill-group") == 0) {
            killGroup = true;
        } else if (std::strcmp(argv[i], "--hold-lock") == 0 && i + 1 < argc) {
            // Deliberately inheritable, like a lock the starter forgot to mark close-on-exec.
            const int fd = open(argv[++i], O_RDWR | O_CREAT, 0644);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                return 65;
        }
    }
    if (killGroup)
        setpgid(0, 0);
    const QString text = QString::fromLocal8Bit(argv[2]);
    const bool started = std::strcmp(argv[1], "shell") == 0 ? ShellExecute(text) : CreateProcess(text);
    const int error = GetLastError();
    if (killGroup)
        kill(0, SIGKILL); // what a closing terminal does to its foreground group
    return started ? 0 : error;
}
