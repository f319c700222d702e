// zorvik-admin: makes a Setting.db or changes the server address or the password in one.
// The database key is a setting of the build and is never printed.

#include "vcl/database.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {
constexpr int kMaxPasswordLength = 12; // what the login window's password box takes
constexpr int kMaxServerUrlLength = 80; // the width of BMConfig.ServerUrl

// Printed to standard output for -h or --help, and to standard error after every usage error.
const char* const kUsage =
    "usage: zorvik-admin [--db PATH] create --server-url URL [--password-stdin | --password-file FILE]\n"
    "       zorvik-admin [--db PATH] set-server-url URL\n"
    "       zorvik-admin [--db PATH] set-password [--password-stdin | --password-file FILE]\n"
    "\n"
    "PATH defaults to Setting.db beside this program. Without --password-stdin or --password-file\n"
    "the password is asked on the terminal, twice, without echo.\n";

// A failure with a message for the user; exit code 1.
struct Failure {
    // Thrown at any depth and caught only in main, which prints it after the program's name.
    QString message;
};
// A command line that cannot be used; exit code 2.
struct UsageError {
    QString message;
};

// The executable's directory comes from the /proc/self/exe link. If that link cannot be read, the
// bare name is used, which resolves against the current directory. For example,
// /opt/z/bin/zorvik-admin gives /opt/z/bin/Setting.db.
QString DefaultDatabase()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return QStringLiteral("Setting.db");
    return QString::fromStdString((self.parent_path() / "Setting.db").string());
}

// Each statement is built as text, so every value goes through here: single quotes are doubled and
// the result is wrapped in quotes. For example, O'Neil becomes 'O''Neil'.
QString SqlText(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Reads bytes up to the first newline, leaving the newline out, and takes them as UTF-8. Only the
// first line of the input is used.
QString ReadLine(std::FILE* stream, const QString& source)
{
    std::string line;
    int c;
    while ((c = std::fgetc(stream)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    // An input that ends without a final newline still yields its line. Only an input with no byte
    // at all fails. An empty first line returns "", which CheckPassword then refuses.
    if (c == EOF && line.empty())
        throw Failure{QStringLiteral("no password could be read from %1").arg(source)};
    // A line from a file with Windows line endings loses its carriage return, so "abc\r\n" gives
    // "abc".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// The prompt goes to standard error so that standard output carries only the result message. Echo
// is off only while the line is read, and the saved settings are restored on both the normal and
// the failing path. The newline stands in for the unechoed Enter.
QString AskOnTerminal(const char* prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards anything typed before the prompt, so stray input cannot become the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    QString line;
    try {
        line = ReadLine(stdin, QStringLiteral("the terminal"));
    } catch (...) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
        throw;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return line;
}

// Refuses passwords that the login window could never accept.
void CheckPassword(const QString& password)
{
    if (password.isEmpty())
        throw Failure{QStringLiteral("the password is empty")};
    // Anything up to and including a space is refused at either end: blanks, tabs and control
    // characters. For example, " abc" and "abc\t" are both refused.
    if (password.front().unicode() <= ' ' || password.back().unicode() <= ' ')
        throw Failure{QStringLiteral("the password begins or ends with a blank or control character, "
                                     "which the login window removes from what is typed")};
    // The length counts UTF-16 units, so a character outside the Basic Multilingual Plane counts
    // as two.
    if (password.size() > kMaxPasswordLength)
        throw Failure{QStringLiteral("the password is longer than the %1 characters the login window takes")
                          .arg(kMaxPasswordLength)};
}

void CheckServerUrl(const QString& url)
{
    if (!url.startsWith(QStringLiteral("http://")) && !url.startsWith(QStringLiteral("https://")))
        throw Failure{QStringLiteral("the server address must begin with http:// or https://")};
    if (url.endsWith(QLatin1Char('/')))
        throw Failure{QStringLiteral("the server address must not end with '/'")};
    if (url.size() > kMaxServerUrlLength)
        throw Failure{QStringLiteral("the server address is longer than %1 characters").arg(kMaxServerUrlLength)};
}

// With neither field set, the password is asked on the terminal. Main refuses the case where both
// are set.
struct PasswordSource {
    bool fromStdin = false;
    QString file;
};

// A file takes precedence over standard input, and standard input over the terminal. Every source
// is checked by CheckPassword before its password is used.
QString ReadPassword(const PasswordSource& source)
{
    QString password;
    if (!source.file.isEmpty()) {
        // Opened in binary mode so the bytes arrive unchanged; ReadLine strips the carriage return
        // itself.
        std::FILE* stream = std::fopen(QFile::encodeName(source.file).constData(), "rb");
        if (!stream)
            throw Failure{QStringLiteral("%1: cannot be read").arg(source.file)};
        try {
            password = ReadLine(stream, source.file);
        } catch (...) {
            std::fclose(stream);
            throw;
        }
        std::fclose(stream);
    } else if (source.fromStdin) {
        password = ReadLine(stdin, QStringLiteral("standard input"));
    } else {
        // A prompt with no terminal to answer it is a usage error, so the program exits with code
        // 2.
        if (!isatty(STDIN_FILENO))
            throw UsageError{QStringLiteral("standard input is not a terminal; use --password-stdin")};
        password = AskOnTerminal("Password: ");
        if (AskOnTerminal("Repeat password: ") != password)
            throw Failure{QStringLiteral("the two passwords differ")};
    }
    CheckPassword(password);
    return password;
}

// Hashes the password's UTF-8 bytes with libsodium's string format at the interactive limits. The
// result is printable ASCII that carries its own salt and parameters, so it survives fromLatin1
// unchanged and fits in CPass VARCHAR(255).
QString HashPassword(const QString& password)
{
    const QByteArray bytes = password.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, bytes.constData(), static_cast<unsigned long long>(bytes.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        throw Failure{QStringLiteral("the password could not be hashed (out of memory)")};
    return QString::fromLatin1(hash);
}

// Each statement runs through the single command or the single query object. Select() reuses
// FQuery, so the reference it returns holds only until the next Select().
class Database {
public:
    explicit Database(const QString& file)
    {
        FConnection.SetConnectionParameters(file, QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD));
        FCommand.SetConnection(&FConnection);
        FQuery.SetConnection(&FConnection);
        FQuery.setObjectName(QStringLiteral("BMConfig"));
    }
    void Open() { FConnection.Open(); }
    void Create() { FConnection.CreateAndOpen(); }
    void Run(const QString& statement)
    {
        FCommand.SetCommandText(statement);
        FCommand.Execute();
    }
    TADOQuery& Select(const QString& statement)
    {
        FQuery.SetSQL(statement);
        FQuery.Open();
        return FQuery;
    }
    // Fails unless BMConfig exists and holds a row to change.
    void CheckConfigurationRow()
    {
        // The count is read through its text; any text that is not a number reads as 0 and is
        // refused.
        const int rows = Select(QStringLiteral("select count(*) as n from BMConfig")).FieldByName(QStringLiteral("n"))
                             .AsString()
                             .toInt();
        if (rows == 0)
            throw Failure{QStringLiteral("%1: table BMConfig holds no row").arg(FConnection.DatabaseFile())};
    }

private:
    TADOConnection FConnection;
    TADOCommand FCommand;
    TADOQuery FQuery;
};

// Order matters here. The address is checked and an existing file is refused before any password
// is asked, and the password is read and hashed before the file exists, so a refused password
// leaves nothing on disk.
void Create(const QString& file, const QString& serverUrl, const PasswordSource& source)
{
    CheckServerUrl(serverUrl);
    if (QFile::exists(file))
        throw Failure{QStringLiteral("%1 exists already; it is left unchanged").arg(file)};
    const QString hash = HashPassword(ReadPassword(source));
    Database db(file);
    db.Create();
    try {
        // The table and its single row are written inside one transaction.
        db.Run(QStringLiteral("BEGIN"));
        db.Run(QStringLiteral("CREATE TABLE BMConfig (ServerUrl VARCHAR(80) NULL, CPass VARCHAR(255) NULL)"));
        db.Run(QStringLiteral("INSERT INTO BMConfig (ServerUrl, CPass) VALUES (%1, %2)")
                   .arg(SqlText(serverUrl), SqlText(hash)));
        db.Run(QStringLiteral("COMMIT"));
        // Every user of the machine copies its settings from this file, whatever the
        // administrator's umask: readable by all, written by its owner only.
        if (!QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
            throw Failure{QStringLiteral("%1: its permissions could not be set").arg(file)};
    } catch (...) {
        // A half-made file would be taken for a real one by the next run.
        QFile::remove(file);
        // The failure is rethrown after the file is removed, so main still reports it and returns
        // 1.
        throw;
    }
}

// Databases without a ServerUrl column get one first. The probe is FieldByName, which throws
// Exception for a missing field.
void SetServerUrl(const QString& file, const QString& serverUrl)
{
    CheckServerUrl(serverUrl);
    Database db(file);
    db.Open();
    db.CheckConfigurationRow();
    try {
        db.Select(QStringLiteral("select top 1 * from BMConfig")).FieldByName(QStringLiteral("ServerUrl"));
    } catch (const Exception&) {
        db.Run(QStringLiteral("ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL"));
    }
    // There is no WHERE clause, so every row of BMConfig receives the address.
    db.Run(QStringLiteral("UPDATE BMConfig SET ServerUrl=%1").arg(SqlText(serverUrl)));
}

void SetPassword(const QString& file, const PasswordSource& source)
{
    Database db(file);
    db.Open();
    db.CheckConfigurationRow();
    // Checked before the password is asked, so a wrong database costs no typing.
    db.Select(QStringLiteral("select top 1 * from BMConfig")).FieldByName(QStringLiteral("CPass"));
    const QString hash = HashPassword(ReadPassword(source));
    // This also changes every row.
    db.Run(QStringLiteral("UPDATE BMConfig SET CPass=%1").arg(SqlText(hash)));
}

// Options may appear anywhere, and a repeated option keeps its last value. The first argument that
// does not start with "--" is the command, and every later one is an operand, including ones that
// start with a single "-".
int Main(const QStringList& args)
{
    QString file;
    QString command;
    QString serverUrl;
    QStringList operands;
    PasswordSource source;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // The value lambda advances i, so the value it takes is never parsed as an option, even
        // when it looks like one: "--db --help" names a file called --help.
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                throw UsageError{QStringLiteral("%1 needs a value").arg(arg)};
            return args[++i];
        };
        if (arg == QStringLiteral("--db"))
            file = value();
        else if (arg == QStringLiteral("--server-url"))
            serverUrl = value();
        else if (arg == QStringLiteral("--password-stdin"))
            source.fromStdin = true;
        else if (arg == QStringLiteral("--password-file"))
            source.file = value();
        else if (arg == QStringLiteral("-h") || arg == QStringLiteral("--help")) {
            // Help is handled as soon as it is seen, before any of the command checks.
            std::cout << kUsage;
            return 0;
        } else if (arg.startsWith(QStringLiteral("--")))
            throw UsageError{QStringLiteral("unknown option %1").arg(arg)};
        else if (command.isEmpty())
            command = arg;
        else
            operands.append(arg);
    }
    if (file.isEmpty())
        file = DefaultDatabase();
    if (source.fromStdin && !source.file.isEmpty())
        throw UsageError{QStringLiteral("--password-stdin and --password-file exclude each other")};

    if (command == QStringLiteral("create")) {
        if (serverUrl.isEmpty() || !operands.isEmpty())
            throw UsageError{QStringLiteral("create takes --server-url URL and nothing else")};
        Create(file, serverUrl, source);
        std::cout << "created " << file.toStdString() << "\n";
    } else if (command == QStringLiteral("set-server-url")) {
        // This command takes its address as an operand, not through --server-url, and it refuses
        // the password options.
        if (operands.size() != 1 || !serverUrl.isEmpty() || source.fromStdin || !source.file.isEmpty())
            throw UsageError{QStringLiteral("set-server-url takes one URL")};
        SetServerUrl(file, operands.front());
        std::cout << "server address of " << file.toStdString() << " changed\n";
    } else if (command == QStringLiteral("set-password")) {
        if (!operands.isEmpty() || !serverUrl.isEmpty())
            throw UsageError{QStringLiteral("set-password takes no operand")};
        SetPassword(file, source);
        std::cout << "password of " << file.toStdString() << " changed\n";
    } else {
        throw UsageError{command.isEmpty() ? QStringLiteral("no command given")
                                           : QStringLiteral("unknown command %1").arg(command)};
    }
    return 0;
}
} // namespace

// The exit codes are 0 for success or help, 2 for a usage error, and 1 for a Failure or for an
// Exception raised by the database layer.
int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    try {
        // libsodium must be initialised before HashPassword calls crypto_pwhash_str; a negative
        // return means it could not be.
        if (sodium_init() < 0)
            throw Failure{QStringLiteral("libsodium cannot be initialised")};
        return Main(args);
    } catch (const UsageError& e) {
        std::cerr << "zorvik-admin: " << e.message.toStdString() << "\n\n" << kUsage;
        return 2;
    } catch (const Failure& e) {
        std::cerr << "zorvik-admin: " << e.message.toStdString() << "\n";
    } catch (const Exception& e) {
        std::cerr << "zorvik-admin: " << e.Message().toStdString() << "\n";
    }
    return 1;
}
