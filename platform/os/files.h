#pragma once

#include <QByteArray>
#include <QString>

// File services of the Linux file system. Every call returns 0 on success and otherwise the
// errno value of the failure; none keeps state between calls.

namespace os {

// 0 when an entry other than a directory exists under name (a link is followed); EISDIR for a
// directory.
int FileStatus(const QString& name);

// 0 when a directory entry other than a directory has this name (a dangling link counts).
int EntryStatus(const QString& name);

// Removes a file unless it is in use: EISDIR for a directory, EACCES for a read-only file (nobody
// may write it), ETXTBSY while it is the executable of a running process that we can see.
int RemoveFileUnlessInUse(const QString& name);

// Renames replacement over replaced in one step, with the refusals of RemoveFileUnlessInUse for
// replaced; nothing changes when refused.
int ReplaceFileUnlessInUse(const QString& replacement, const QString& replaced);

// Renames a file, never replacing an existing newName (EEXIST), also on file systems without the
// kernel's no-replace flag.
int RenameNoReplace(const QString& oldName, const QString& newName);

// Removes a directory entry, whatever the file.
int RemoveFile(const QString& name);

// Renames a file or folder in one step, replacing a file newName (a program that runs it keeps
// running the old one).
int Rename(const QString& oldName, const QString& newName);

// The permission bits of a file (a link is followed).
int FileMode(const QString& name, unsigned* mode);

// A new file written piece by piece: it refuses an existing name or a link (EEXIST, ELOOP), is
// readable by its owner only until Finish sets its mode and flushes it to disk. A file that is
// destroyed unfinished is removed.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int Create(const QString& name);
    int Write(const char* data, qint64 size);
    int Finish(unsigned mode);
    // Closes and removes an unfinished file.
    void Abandon();

private:
    int FFd = -1;
    QByteArray FName;
    qint64 FWritten = 0;
    qint64 FFlushed = 0;  // where the writeback already started
};

// Writes a file that appears under name only complete: written under a hidden temporary name in
// the same folder, then renamed without replacing (EEXIST when name is taken meanwhile).
int CreateFileComplete(const QString& name, const QByteArray& bytes, unsigned mode);

// Moves a finished file under name in one step: flushed to disk first, then renamed, with the
// permissions of the file it replaces, else those a new file gets under the umask. EXDEV when
// the two are on different file systems; file keeps its name then.
int MoveFileInto(const QString& file, const QString& name);

// The permission bits a new file gets under the process's umask.
unsigned NewFileMode();

// Makes the renames done in a folder durable before a next step relies on them.
void SyncDirectory(const QString& folder);

// The system's text for an error, in the user's language.
QString ErrorText(int error);

} // namespace os
