#pragma once

#include <QString>

#include <optional>

// The user's own folders, reached from the opened home one name at a time: each folder on the way
// is opened without following a link and proven to be the user's and writable by nobody else, so
// that no other user can turn a path below it elsewhere once it is proven.

namespace os {

// The user's home: HOME, else the one of the password database; empty when neither names one.
QString HomeDirectory();

// Why an entry on the way is not the user's alone; kind kNone when it is.
struct Distrust {
    enum Kind {
        kNone,
        kMissing,
        kSymbolicLink,
        kNotAFolder,
        kNotAFile,
        kOtherOwner,       // owner names the owner
        kWritableByOthers, // mode holds the permission bits
        kFailed,           // error holds the errno value
    };
    Kind kind = kNone;
    QString path;        // the entry, as the user knows it
    QString linkTarget;  // where a symbolic link points
    QString owner;       // the owner's user name, or number when it has none
    unsigned mode = 0;
    int error = 0;
    explicit operator bool() const { return kind != kNone; }
};

class OwnedFolder {
public:
    OwnedFolder() = default;
    ~OwnedFolder();
    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) noexcept;
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    // Opens the user's home (the path to it may pass through links: the system names it).
    static Distrust OpenHome(const QString& path, OwnedFolder* home);

    // Opens the folder name inside this one into folder; when it is missing and makeMode is
    // given, makes it with that mode first.
    Distrust Enter(const QString& name, OwnedFolder* folder, std::optional<unsigned> makeMode = std::nullopt) const;

    // Whether each entry directly inside is a file or folder of the user's alone, no link.
    Distrust CheckEntries() const;

    // Opens the file name inside for reading and writing, made with mode 0600 when missing,
    // once it is proven a file of the user's alone; fd receives the descriptor (close on exec).
    Distrust OpenFile(const QString& name, int* fd) const;

    // The folder as the user knows it, for messages.
    QString Path() const { return FPath; }
    QString Path(const QString& name) const { return FPath + u'/' + name; }
    // A path to the folder, or to name inside it, that passes through the opened folder instead
    // of looking up its name from the root again: what is done there stays in the proven folder.
    QString AccessPath() const;
    QString AccessPath(const QString& name) const { return AccessPath() + u'/' + name; }

private:
    Distrust Adopt(int fd, const QString& path);

    int FFd = -1;
    QString FPath;
};

} // namespace os
