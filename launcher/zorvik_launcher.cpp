// zorvik: the menu's and the command line's start of a packaged Zorvik. The client replaces its own
// files when it updates itself, so each user runs a copy of their own in ~/.local/lib/zorvik/: the
// launcher makes it from the package when it is missing, brings its programs up to the package's
// when the package holds a newer client, and starts the client there.

#include "desktop_shortcut.h"
#include "os/desktop.h"
#include "os/files.h"
#include "product/product.h"
#include "program_version.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString PackageDir = QStringLiteral(ZORVIK_PACKAGE_PROGRAM_DIR);   // the package's programs
const QString MachineSettings = QStringLiteral(ZORVIK_MACHINE_SETTINGS);  // the administrator's Setting.db
const QString SettingsFile = QStringLiteral("Setting.db");
const QString LogFolder = QStringLiteral("log");
// Beside the copy, so that a finished copy is renamed into place on the same file system.
const QString StagingName = QStringLiteral(".zorvik.new");
const QString LockName = QStringLiteral(".zorvik.lock");

// A failure the user is told about; nothing is started.
struct Failure {
    QString message;
};

QString Describe(const QString& what, int error)
{
    return QStringLiteral("%1: %2").arg(what, os::ErrorText(error));
}

QString HomeDir()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? QFile::decodeName(entry->pw_dir) : QString();
}

// Copies one file, complete or not at all: written under a hidden name beside target, flushed,
// then renamed over it, so a client that runs the old one keeps running it.
void CopyFile(const QString& source, const QString& target, unsigned mode)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
    const QFileInfo info(target);
    const QString temporary = info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new");
    os::RemoveFile(temporary);  // left by an interrupted run
    os::NewFile out;
    if (const int error = out.Create(temporary))
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(temporary), error)};
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            throw Failure{QStringLiteral("%1 cannot be read: %2").arg(source, in.errorString())};
        if (n == 0)
            break;
        if (const int error = out.Write(buffer.constData(), n))
            throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(target), error)};
    }
    if (const int error = out.Finish(mode))
        throw Failure{Describe(QStringLiteral("%1 cannot be written").arg(target), error)};
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        const int error = errno;
        os::RemoveFile(temporary);
        throw Failure{Describe(QStringLiteral("%1 cannot be placed").arg(target), error)};
    }
}

unsigned ModeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0644;
}

// The package's program files, the client last: its version record says whether a copy is
// current, so a copy interrupted before the client was placed is brought up to date again.
QStringList PackageFiles()
{
    QStringList files = QDir(PackageDir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(SettingsFile);
    if (!files.removeAll(product::kClientFile))
        throw Failure{QStringLiteral("%1 is missing: reinstall the package").arg(PackageDir + u'/' + product::kClientFile)};
    files.append(product::kClientFile);
    return files;
}

void MakeFolder(const QString& path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST)
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(path), errno)};
}

// The settings come from the administrator's database only into a copy that has none.
void GiveSettings(const QString& dir)
{
    const QString settings = dir + u'/' + SettingsFile;
    if (QFileInfo::exists(settings) || QFileInfo(settings).isSymLink())
        return;
    if (!QFileInfo(MachineSettings).isFile())
        throw Failure{QStringLiteral("%1 is missing: reinstall the package").arg(MachineSettings)};
    // The password hash and server address are the user's own from now on.
    CopyFile(MachineSettings, settings, 0600);
}

// A new copy is made beside and renamed into place once complete.
void MakeCopy(const QString& base, const QString& dir)
{
    const QString staging = base + u'/' + StagingName;
    if (QFileInfo(staging).isSymLink() || QFileInfo(staging).isFile())
        os::RemoveFile(staging);
    else if (QFileInfo::exists(staging) && !QDir(staging).removeRecursively())
        throw Failure{QStringLiteral("%1, left by an interrupted start, cannot be removed").arg(staging)};
    MakeFolder(staging);
    try {
        for (const QString& name : PackageFiles())
            CopyFile(PackageDir + u'/' + name, staging + u'/' + name, ModeOf(PackageDir + u'/' + name));
        GiveSettings(staging);
        MakeFolder(staging + u'/' + LogFolder);  // the client writes its error log only into an existing one
        os::SyncDirectory(staging);
        if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(dir).constData()) != 0)
            throw Failure{Describe(QStringLiteral("%1 cannot be placed").arg(dir), errno)};
        os::SyncDirectory(base);
    } catch (const Failure& failure) {
        QDir(staging).removeRecursively();
        throw Failure{QStringLiteral("your program folder %1 cannot be made: %2").arg(dir, failure.message)};
    }
}

// A copy whose client is older than the package's gets the package's programs; one that updated
// itself past the package is left as it is. Setting.db and the log stay as they are.
void RefreshCopy(const QString& dir)
{
    const QString packaged = AppVersionOf(PackageDir + u'/' + product::kClientFile);
    if (packaged.isEmpty())
        throw Failure{QStringLiteral("%1 carries no version: reinstall the package").arg(PackageDir + u'/' + product::kClientFile)};
    const QString own = AppVersionOf(dir + u'/' + product::kClientFile);
    const std::optional<int> order = CompareFileVersions(packaged, own);
    if (!own.isEmpty() && (!order || *order <= 0)) {
        GiveSettings(dir);
        return;
    }
    try {
        for (const QString& name : PackageFiles())
            CopyFile(PackageDir + u'/' + name, dir + u'/' + name, ModeOf(PackageDir + u'/' + name));
        GiveSettings(dir);
        MakeFolder(dir + u'/' + LogFolder);
        os::SyncDirectory(dir);
    } catch (const Failure& failure) {
        throw Failure{QStringLiteral("your program folder %1 cannot be brought up to the installed version %2 "
                                     "(your settings are kept): %3").arg(dir, packaged, failure.message)};
    }
}

// Makes or refreshes the user's copy under a lock, so that two starts never work on one copy at
// once; returns its folder.
QString PrepareCopy()
{
    const QString home = HomeDir();
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        throw Failure{QStringLiteral("the home folder is not known (HOME is not set)")};
    const QString base = home + QStringLiteral("/.local/lib");
    if (!QDir().mkpath(base)) {
        const int error = errno;
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(base), error ? error : EACCES)};
    }
    const QString lockName = base + u'/' + LockName;
    const int lock = ::open(QFile::encodeName(lockName).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        throw Failure{Describe(QStringLiteral("%1 cannot be made").arg(lockName), errno)};
    // Released when this process ends or becomes the client (the descriptor closes on exec).
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR)
            throw Failure{Describe(QStringLiteral("%1 cannot be locked").arg(lockName), errno)};
    }

    const QString dir = base + QStringLiteral("/zorvik");
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) {
        if (errno != ENOENT)
            throw Failure{Describe(dir, errno)};
        MakeCopy(base, dir);
    } else if (S_ISLNK(st.st_mode)) {
        throw Failure{QStringLiteral("%1 is a symbolic link, not the program folder Zorvik keeps there. "
                                     "Move it away and start Zorvik again.").arg(dir)};
    } else if (!S_ISDIR(st.st_mode)) {
        throw Failure{QStringLiteral("%1 is not a folder. Move it away and start Zorvik again.").arg(dir)};
    } else {
        RefreshCopy(dir);
    }
    return dir;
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
        os::CreateDesktopEntry(shortcut, ShortcutEntry(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), dir + u'/'));
}

void Tell(const QString& message)
{
    std::fprintf(stderr, "zorvik: %s\n", message.toLocal8Bit().constData());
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
    try {
        const QString dir = PrepareCopy();
        PlaceShortcut(dir);
        const QByteArray program = QFile::encodeName(dir + u'/' + product::kClientFile);
        // The client finds its hand-over files and its log in the current directory.
        if (::chdir(QFile::encodeName(dir).constData()) != 0)
            throw Failure{Describe(dir, errno)};
        char* const argv[] = {const_cast<char*>(program.constData()), nullptr};
        ::execv(program.constData(), argv);
        throw Failure{Describe(QStringLiteral("%1 cannot be started").arg(QFile::decodeName(program)), errno)};
    } catch (const Failure& failure) {
        Tell(failure.message + QStringLiteral("\nZorvik was not started."));
    }
    return 1;
}
