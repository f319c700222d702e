// zorvik: the menu's and the command line's start of a packaged Zorvik. The client replaces its own
// files when it updates itself, so each user runs a copy of their own in ~/.local/lib/zorvik/: the
// launcher makes it from the package when it is missing, brings its programs up to the package's
// when the package holds a newer client, and starts the client there. It trusts only what the user
// alone owns: every folder from the home down to the copy, the copy's files and its lock.

#include "desktop_shortcut.h"
#include "os/desktop.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/owned_folder.h"
#include "os/process.h"
#include "product/product.h"
#include "program_version.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <iostream>

namespace {

const QString PackageDir = QStringLiteral(ZORVIK_PACKAGE_PROGRAM_DIR);   // the package's programs
const QString MachineSettings = QStringLiteral(ZORVIK_MACHINE_SETTINGS);  // the administrator's Setting.db
const QString SettingsFile = QStringLiteral("Setting.db");
const QString LogFolder = QStringLiteral("log");
const QString ConnectingPage = QStringLiteral("connecting.html");  // the login window's offline page
const QString CopyName = QStringLiteral("zorvik");
// Beside the copy, so that a finished copy is renamed into place on the same file system.
const QString StagingName = QStringLiteral(".zorvik.new");
const QString LockName = QStringLiteral(".zorvik.lock");
// Folders the launcher makes above the copy are the user's alone; the copy is readable, as the
// package's programs are.
constexpr unsigned kPrivateFolderMode = 0700;
constexpr unsigned kCopyFolderMode = 0755;

// A failure the user is told about; nothing is started.
struct Failure {
    QString message;
};

QString Describe(const QString& what, int error)
{
    return QStringLiteral("%1: %2").arg(what, os::ErrorText(error));
}

// What is wrong with an entry that is not the user's alone, and what to do about it.
Failure Refusal(const os::Distrust& distrust)
{
    const QString& path = distrust.path;
    switch (distrust.kind) {
    case os::Distrust::kSymbolicLink:
        return {QStringLiteral("%1 is a symbolic link to %2: Zorvik uses only folders and files of your own there. "
                               "Remove the link and start Zorvik again.").arg(path, distrust.linkTarget)};
    case os::Distrust::kNotAFolder:
        return {QStringLiteral("%1 is not a folder. Move it away and start Zorvik again.").arg(path)};
    case os::Distrust::kNotAFile:
        return {QStringLiteral("%1 is not a file. Move it away and start Zorvik again.").arg(path)};
    case os::Distrust::kOtherOwner:
        return {QStringLiteral("%1 belongs to the user %2, not to you, so Zorvik does not run what it holds. "
                               "Move it away (or have an administrator give it to you with chown) and start Zorvik again.")
                    .arg(path, distrust.owner)};
    case os::Distrust::kWritableByOthers:
        return {QStringLiteral("%1 can be changed by other users (mode %2), so Zorvik does not run what it holds. "
                               "Make it yours alone with: chmod go-w '%1', and start Zorvik again.")
                    .arg(path, QString::number(distrust.mode, 8).rightJustified(4, u'0'))};
    case os::Distrust::kMissing:
        return {QStringLiteral("%1 is missing.").arg(path)};
    case os::Distrust::kFailed:
    case os::Distrust::kNone:
        break;
    }
    return {Describe(path, distrust.error)};
}

void Require(const os::Distrust& distrust)
{
    if (distrust)
        throw Refusal(distrust);
}

// Copies one file to name in folder, complete or not at all: written under a hidden name beside
// it, flushed, then renamed over it, so a client that runs the old one keeps running it. Both
// names are reached through the opened folder.
void CopyFile(const QString& source, const os::OwnedFolder& folder, const QString& name, unsigned mode)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
    const QString temporary = QStringLiteral(".") + name + QStringLiteral(".new");
    os::RemoveFile(folder.AccessPath(temporary));  // left by an interrupted run
    os::NewFile out;
    if (const int error = out.Create(folder.AccessPath(temporary)))
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(folder.Path(temporary)), error)};
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
        if (n == 0)
            break;
        if (const int error = out.Write(buffer.constData(), n))
            throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(folder.Path(name)), error)};
    }
    if (const int error = out.Finish(mode))
        throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(folder.Path(name)), error)};
    if (const int error = os::Rename(folder.AccessPath(temporary), folder.AccessPath(name))) {
        os::RemoveFile(folder.AccessPath(temporary));
        throw Failure{Describe(QStringLiteral("%1 cannot be placed").arg(folder.Path(name)), error)};
    }
}

// A file's bytes; none when it cannot be read.
QByteArray Content(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The package's permissions, never writable by group or others.
unsigned PackagedMode(const QString& name)
{
    unsigned mode = 0644;
    os::FileMode(PackageDir + u'/' + name, &mode);
    return mode & 0755;
}

// The package's program files, the client last: its version record says whether a copy is
// current, so a copy interrupted before the client was placed is brought up to date again.
QStringList PackageFiles()
{
    QStringList files = QDir(PackageDir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(SettingsFile);
    files.removeAll(product::kClientFile);
    files.append(product::kClientFile);
    return files;
}

// The programs the client replaces when it updates itself; each carries its version record.
bool IsUpdatedProgram(const QString& name)
{
    return name == product::kClientFile || name == product::kUpdaterFile;
}

// Whether a file that a copy needs is whole: a program has its version record, another file holds
// something.
bool IsWhole(const QString& path, const QString& name)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    return IsUpdatedProgram(name) ? !AppVersionOf(path).isEmpty() : info.size() > 0;
}

// Nothing is copied from a package that lacks a file or holds a damaged one.
void CheckPackage()
{
    for (const QString& name : {product::kClientFile, product::kUpdaterFile, ConnectingPage, product::kIconFile}) {
        const QString path = PackageDir + u'/' + name;
        if (!IsWhole(path, name))
            throw Failure{QStringLiteral("%1 is %2: the installed package is damaged. Ask your administrator to install "
                                         "it again (apt-get install --reinstall zorvik).")
                              .arg(path, QFileInfo(path).isFile() ? QStringLiteral("damaged") : QStringLiteral("missing"))};
    }
}

// The files of a current copy that are missing or damaged: its programs as their version records
// say, the other files (which the client never replaces) when they differ from the package's.
QStringList DamagedFiles(const os::OwnedFolder& copy)
{
    QStringList damaged;
    for (const QString& name : PackageFiles()) {
        const QString own = copy.AccessPath(name);
        if (IsUpdatedProgram(name) ? !IsWhole(own, name) : Content(own) != Content(PackageDir + u'/' + name))
            damaged.append(name);
    }
    return damaged;
}

void CopyPackage(const os::OwnedFolder& folder, const QStringList& names)
{
    for (const QString& name : names)
        CopyFile(PackageDir + u'/' + name, folder, name, PackagedMode(name));
}

// The client writes its error log only into an existing folder.
void GiveLogFolder(const os::OwnedFolder& copy)
{
    os::OwnedFolder log;
    Require(copy.Enter(LogFolder, &log, kCopyFolderMode));
}

// The settings come from the administrator's database only into a copy that has none.
void GiveSettings(const os::OwnedFolder& folder)
{
    const QFileInfo settings(folder.AccessPath(SettingsFile));
    if (settings.exists() || settings.isSymLink())
        return;
    if (!QFileInfo(MachineSettings).isFile())
        throw Failure{QStringLiteral("%1 is missing: reinstall the package").arg(MachineSettings)};
    // The password hash and server address are the user's own from now on.
    CopyFile(MachineSettings, folder, SettingsFile, 0600);
}

// Removes the entry name of parent, a folder with what it holds; true once it is gone.
bool RemoveEntry(const os::OwnedFolder& parent, const QString& name)
{
    const QString path = parent.AccessPath(name);
    const QFileInfo entry(path);
    if (!entry.exists() && !entry.isSymLink())
        return true;
    return entry.isDir() && !entry.isSymLink() ? QDir(path).removeRecursively() : os::RemoveFile(path) == 0;
}

// A new copy is made beside and renamed into place once complete.
void MakeCopy(const os::OwnedFolder& lib)
{
    if (!RemoveEntry(lib, StagingName))
        throw Failure{QStringLiteral("%1, left by an interrupted start, cannot be removed").arg(lib.Path(StagingName))};
    try {
        os::OwnedFolder staging;
        Require(lib.Enter(StagingName, &staging, kCopyFolderMode));
        CopyPackage(staging, PackageFiles());
        GiveSettings(staging);
        GiveLogFolder(staging);
        os::SyncDirectory(staging.AccessPath());
        if (const int error = os::Rename(lib.AccessPath(StagingName), lib.AccessPath(CopyName)))
            throw Failure{Describe(QStringLiteral("%1 cannot be placed").arg(lib.Path(CopyName)), error)};
        os::SyncDirectory(lib.AccessPath());
    } catch (const Failure& failure) {
        RemoveEntry(lib, StagingName);
        throw Failure{QStringLiteral("your program folder %1 cannot be made: %2").arg(lib.Path(CopyName), failure.message)};
    }
}

// A copy whose client is older than the package's gets the package's programs; one as new as the
// package's, or that updated itself past it, keeps its programs and gets only its missing or
// damaged files from the package. Setting.db and the log stay as they are.
void RefreshCopy(const os::OwnedFolder& copy)
{
    const QString packaged = AppVersionOf(PackageDir + u'/' + product::kClientFile);
    const QString own = AppVersionOf(copy.AccessPath(product::kClientFile));
    const std::optional<int> order = CompareFileVersions(packaged, own);
    const bool current = !own.isEmpty() && (!order || *order <= 0);
    try {
        CopyPackage(copy, current ? DamagedFiles(copy) : PackageFiles());
        GiveSettings(copy);
        GiveLogFolder(copy);
        os::SyncDirectory(copy.AccessPath());
    } catch (const Failure& failure) {
        throw Failure{QStringLiteral("your program folder %1 cannot be brought up to the installed version %2 "
                                     "(your settings are kept): %3").arg(copy.Path(), packaged, failure.message)};
    }
}

// The user's copy, made or brought up to date under the lock that starts of one user take in turn.
struct UserCopy {
    os::FileLock lock;  // released when this ends or the process becomes the client
    os::OwnedFolder folder;
};

void PrepareCopy(UserCopy* copy)
{
    CheckPackage();
    const QString homePath = QDir::cleanPath(os::HomeDirectory());
    if (homePath.isEmpty() || !QDir::isAbsolutePath(homePath))
        throw Failure{QStringLiteral("the home folder is not known (HOME is not set)")};
    os::OwnedFolder home, local, lib;
    Require(os::OwnedFolder::OpenHome(homePath, &home));
    Require(home.Enter(QStringLiteral(".local"), &local, kPrivateFolderMode));
    Require(local.Enter(QStringLiteral("lib"), &lib, kPrivateFolderMode));
    Require(copy->lock.Acquire(lib, LockName));

    os::Distrust found = lib.Enter(CopyName, &copy->folder);
    if (found.kind == os::Distrust::kMissing) {
        MakeCopy(lib);
        found = lib.Enter(CopyName, &copy->folder);
    }
    Require(found);
    Require(copy->folder.CheckEntries());
    RefreshCopy(copy->folder);
}

// The desktop shortcut starts the launcher too, so the copy is brought up to the package's however
// the user starts it; the client, which never replaces an existing shortcut, keeps this one.
void PlaceShortcut(const QString& dir)
{
    const QString desktop = os::DesktopDirectory();
    if (desktop.isEmpty())
        return;
    const QString shortcut = os::DesktopEntryFileName(desktop, product::kApplicationTitle);
    if (!os::ShortcutExists(shortcut))
        os::CreateDesktopEntry(shortcut, ShortcutEntry(os::OwnExecutable(), dir + u'/'));
}

// Makes the copy ready and becomes its client; returns only with what went wrong, the lock
// released by then.
QString StartClient()
{
    try {
        UserCopy copy;
        PrepareCopy(&copy);
        PlaceShortcut(copy.folder.Path());
        // The client finds its hand-over files and its log in the current directory.
        const int error = os::BecomeProgram(copy.folder.AccessPath(), product::kClientFile, copy.folder.Path(product::kClientFile));
        throw Failure{Describe(QStringLiteral("%1 cannot be started").arg(copy.folder.Path(product::kClientFile)), error)};
    } catch (const Failure& failure) {
        return failure.message;
    }
}

void Tell(const QString& message)
{
    std::cerr << "zorvik: " << message.toLocal8Bit().constData() << std::endl;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    int argc = 1;
    char name[] = "zorvik";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, product::kErrorCaption, message);
}

} // namespace

int main()
{
    // Told only after the lock is released, so that another start does not wait for the answer.
    Tell(StartClient() + QStringLiteral("\nZorvik was not started."));
    return 1;
}
