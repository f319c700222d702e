#pragma once

#include "os/owned_folder.h"

#include <QString>

namespace os {

// An exclusive lock on a file of the user's, which starts of one user take in turn. Held until it
// is released, the object ends or the process ends; a program the process becomes or starts never
// holds it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits until the lock on the file name in folder (made when missing) is this one's; refuses a
    // file that is not the user's alone, as the folder's entries are refused.
    Distrust Acquire(const OwnedFolder& folder, const QString& name);
    void Release();

private:
    int FFd = -1;
};

} // namespace os
