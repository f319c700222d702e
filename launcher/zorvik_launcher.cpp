// zorvik: the menu's and the command line's start of a packaged Zorvik. The client replaces its own
// files when it updates itself, so each user runs a copy of their own in ~/.local/lib/zorvik/: the
// launcher makes it from the package when it is missing, brings it to the package's build when the
// package was installed after the copy's programs were made, carries the administrator's later
// settings into it, and starts the client there. It trusts only what the user
// alone owns: every folder from the home down to the copy, the copy's files and its lock.

#include "desktop_shortcut.h"
#include "os/desktop.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/owned_folder.h"
#include "os/process.h"
#include "product/product.h"
#include "program_version.h"
#include "vcl/database.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <iostream>
#include <utility>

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
// In the copy: what the launcher last put there (see Record).
const QString RecordName = QStringLiteral(".zorvik-launcher");
const QByteArray MachineSettingsKey = QByteArrayLiteral("machine-settings");
// The fields of Setting.db that are the machine's: the administrator sets them for every user.
const QStringList MachineFieldNames = {QStringLiteral("ServerUrl"), QStringLiteral("CPass")};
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

// A file's name while it is written beside the one it replaces.
QString BesideName(const QString& name)
{
    return QStringLiteral(".") + name + QStringLiteral(".new");
}

// Renames the finished file written beside name over it.
void PlaceBeside(const os::OwnedFolder& folder, const QString& name)
{
    const QString temporary = BesideName(name);
    if (const int error = os::Rename(folder.AccessPath(temporary), folder.AccessPath(name))) {
        os::RemoveFile(folder.AccessPath(temporary));
        throw Failure{Describe(QStringLiteral("%1 cannot be placed").arg(folder.Path(name)), error)};
    }
}

// Writes what read gives, piece by piece until it gives nothing, under the hidden name beside
// name in folder, flushed with mode, reached through the opened folder.
void WriteBeside(const os::OwnedFolder& folder, const QString& name, unsigned mode, const std::function<QByteArray()>& read)
{
    const QString temporary = BesideName(name);
    os::RemoveFile(folder.AccessPath(temporary));  // left by an interrupted run
    os::NewFile out;
    if (const int error = out.Create(folder.AccessPath(temporary)))
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(folder.Path(temporary)), error)};
    for (QByteArray piece = read(); !piece.isEmpty(); piece = read()) {
        if (const int error = out.Write(piece.constData(), piece.size()))
            throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(folder.Path(name)), error)};
    }
    if (const int error = out.Finish(mode))
        throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(folder.Path(name)), error)};
}

// Copies source beside name in folder, not yet placed.
void CopyBeside(const QString& source, const os::OwnedFolder& folder, const QString& name, unsigned mode)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
    WriteBeside(folder, name, mode, [&] {
        QByteArray piece = in.read(1 << 20);
        if (in.error() != QFileDevice::NoError)
            throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
        return piece;
    });
}

// Copies one file to name in folder, complete or not at all: written under a hidden name beside
// it, flushed, then renamed over it, so a client that runs the old one keeps running it.
void CopyFile(const QString& source, const os::OwnedFolder& folder, const QString& name, unsigned mode)
{
    CopyBeside(source, folder, name, mode);
    PlaceBeside(folder, name);
}

// Writes bytes to name in folder, complete or not at all.
void WriteFile(const os::OwnedFolder& folder, const QString& name, const QByteArray& bytes, unsigned mode)
{
    bool given = false;
    WriteBeside(folder, name, mode, [&] { return std::exchange(given, true) ? QByteArray() : bytes; });
    PlaceBeside(folder, name);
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
const QStringList UpdatedPrograms = {product::kClientFile, product::kUpdaterFile};
bool IsUpdatedProgram(const QString& name)
{
    return UpdatedPrograms.contains(name);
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

// What the launcher last put in a copy, kept in the copy: the digest of each program it placed
// and of the machine's Setting.db its settings were last taken from. It tells a copy the launcher
// made from an older package build from one whose client updated itself.
struct Record {
    QHash<QString, QByteArray> programs;  // program file name -> digest
    QByteArray machineSettings;           // digest; empty when not known
};

QByteArray Digest(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// A missing or unreadable record is an empty one: the copy is then judged by its files' times.
Record ReadRecord(const os::OwnedFolder& copy)
{
    Record record;
    for (const QByteArray& line : Content(copy.AccessPath(RecordName)).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 2 || fields[1].isEmpty())
            continue;
        const QByteArray &key = fields[0], &digest = fields[1];
        if (key == MachineSettingsKey)
            record.machineSettings = digest;
        else if (IsUpdatedProgram(QString::fromUtf8(key)))
            record.programs.insert(QString::fromUtf8(key), digest);
    }
    return record;
}

QByteArray RecordText(const Record& record)
{
    QByteArray text;
    for (const QString& name : UpdatedPrograms)
        if (record.programs.contains(name))
            text += name.toUtf8() + ' ' + record.programs.value(name) + '\n';
    if (!record.machineSettings.isEmpty())
        text += MachineSettingsKey + ' ' + record.machineSettings + '\n';
    return text;
}

QHash<QString, QByteArray> PackageProgramDigests()
{
    QHash<QString, QByteArray> digests;
    for (const QString& name : UpdatedPrograms)
        digests.insert(name, Digest(PackageDir + u'/' + name));
    return digests;
}

// The copy's programs that are the package's are what the launcher put there.
void NoteOwnPrograms(const os::OwnedFolder& copy, const QHash<QString, QByteArray>& packaged, Record* record)
{
    for (const QString& name : UpdatedPrograms)
        if (Digest(copy.AccessPath(name)) == packaged.value(name))
            record->programs.insert(name, packaged.value(name));
}

// Whether the copy takes the package's programs. A copy follows the package's build: it takes the
// package's programs when they differ from its own, unless its own are the client's self-update,
// that is, not what the launcher last put there, and either updated from the build the copy was
// last given or changed after the package was installed.
bool TakesPackagePrograms(const os::OwnedFolder& copy, const Record& record, const QHash<QString, QByteArray>& packaged)
{
    QDateTime installed;  // dpkg places every file of the package anew
    for (const QString& name : UpdatedPrograms)
        installed = std::max(installed, QFileInfo(PackageDir + u'/' + name).metadataChangeTime());
    bool differs = false, changedSinceInstall = true;
    for (const QString& name : UpdatedPrograms) {
        const QString own = copy.AccessPath(name);
        const QByteArray digest = Digest(own);
        if (digest == packaged.value(name))
            continue;
        differs = true;
        if (record.programs.contains(name) && record.programs.value(name) == digest)
            return true;  // the launcher's own placement from an older package build
        if (!(QFileInfo(own).metadataChangeTime() > installed))
            changedSinceInstall = false;
    }
    if (!differs)
        return false;
    return !(record.programs == packaged || changedSinceInstall);
}

// A copy without settings gets the machine's; true when it did.
bool GiveSettings(const os::OwnedFolder& folder)
{
    const QFileInfo settings(folder.AccessPath(SettingsFile));
    if (settings.exists() || settings.isSymLink())
        return false;
    if (!QFileInfo(MachineSettings).isFile())
        throw Failure{QStringLiteral("%1 is missing: reinstall the package").arg(MachineSettings)};
    CopyFile(MachineSettings, folder, SettingsFile, 0600);
    return true;
}

QString SqlText(const QString& value)
{
    QString quoted = value;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

// The machine's fields of a Setting.db: what the administrator sets with zorvik-admin.
QHash<QString, QString> MachineFields(const QString& file)
{
    TADOConnection connection;
    connection.SetConnectionParameters(file, QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD));
    connection.Open();
    TADOQuery query;
    query.SetConnection(&connection);
    query.SetSQL(QStringLiteral("select top 1 * from BMConfig"));
    query.Open();
    if (query.IsEmpty())
        throw Failure{QStringLiteral("%1 holds no settings").arg(file)};
    QHash<QString, QString> fields;
    for (const QString& name : MachineFieldNames)
        fields.insert(name, query.FieldByName(name).AsString());
    return fields;
}

// Puts the machine's fields into the user's Setting.db unless it holds them already, everything
// else of it kept: the change is made on a copy beside, which then replaces the file whole.
void CarryMachineFields(const os::OwnedFolder& copy)
{
    const QHash<QString, QString> fields = MachineFields(MachineSettings);
    if (MachineFields(copy.AccessPath(SettingsFile)) == fields)
        return;
    CopyBeside(copy.AccessPath(SettingsFile), copy, SettingsFile, 0600);
    try {
        TADOConnection connection;
        connection.SetConnectionParameters(copy.AccessPath(BesideName(SettingsFile)), QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD));
        connection.Open();
        TADOCommand command;
        command.SetConnection(&connection);
        QStringList assignments;
        for (const QString& name : MachineFieldNames)
            assignments << name + u'=' + SqlText(fields.value(name));
        command.SetCommandText(QStringLiteral("UPDATE BMConfig SET ") + assignments.join(u','));
        command.Execute();
        connection.Close();
    } catch (...) {
        os::RemoveFile(copy.AccessPath(BesideName(SettingsFile)));
        throw;
    }
    PlaceBeside(copy, SettingsFile);
}

// The machine's settings reach a copy when the administrator changed them since the copy's were
// last taken from there; a copy without a record of that takes them too. A failure keeps the
// user's file as it is, says so and leaves the change for the next start.
void FollowMachineSettings(const os::OwnedFolder& copy, bool given, Record* record)
{
    const QByteArray machine = Digest(MachineSettings);
    if (machine.isEmpty() || machine == record->machineSettings)
        return;
    if (!given) {
        try {
            CarryMachineFields(copy);
        } catch (const Failure& failure) {
            std::cerr << "zorvik: the machine's settings could not be taken into " << copy.Path(SettingsFile).toLocal8Bit().constData()
                      << ": " << failure.message.toLocal8Bit().constData() << std::endl;
            return;
        } catch (const Exception& failure) {
            std::cerr << "zorvik: the machine's settings could not be taken into " << copy.Path(SettingsFile).toLocal8Bit().constData()
                      << ": " << failure.Message().toLocal8Bit().constData() << std::endl;
            return;
        }
    }
    record->machineSettings = machine;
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
        Record record;
        FollowMachineSettings(staging, GiveSettings(staging), &record);
        NoteOwnPrograms(staging, PackageProgramDigests(), &record);
        WriteFile(staging, RecordName, RecordText(record), 0644);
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

// A copy takes the package's programs when it follows the package's build (see
// TakesPackagePrograms); otherwise it keeps its programs and gets only its missing or damaged files
// from the package. Setting.db keeps everything but the machine's fields, and those change only
// when the administrator changed them; the log stays as it is.
void RefreshCopy(const os::OwnedFolder& copy)
{
    Record record = ReadRecord(copy);
    const QByteArray recorded = RecordText(record);
    const QHash<QString, QByteArray> packaged = PackageProgramDigests();
    // Files in the making, left by a start that ended in the middle.
    const QStringList made = PackageFiles() << SettingsFile << RecordName;
    for (const QString& name : made)
        os::RemoveFile(copy.AccessPath(BesideName(name)));
    try {
        CopyPackage(copy, TakesPackagePrograms(copy, record, packaged) ? PackageFiles() : DamagedFiles(copy));
        FollowMachineSettings(copy, GiveSettings(copy), &record);
        NoteOwnPrograms(copy, packaged, &record);
        if (RecordText(record) != recorded)
            WriteFile(copy, RecordName, RecordText(record), 0644);
        GiveLogFolder(copy);
        os::SyncDirectory(copy.AccessPath());
    } catch (const Failure& failure) {
        throw Failure{QStringLiteral("your program folder %1 cannot be brought up to the installed version %2 "
                                     "(your settings are kept): %3")
                          .arg(copy.Path(), AppVersionOf(PackageDir + u'/' + product::kClientFile), failure.message)};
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
