/*
 * Gives an ADO-style interface over SQLite. TADOConnection opens a keyed database file, either
 * directly or on a worker thread, and runs one statement per call. TADOQuery keeps every row of a
 * select, while TADOCommand runs a statement and discards its rows. Each statement passes through
 * TranslateJetSql first, and errors are thrown as Exception. The connection remembers each query
 * opened on it, so Close also closes those queries.
 */
#include "vcl/database.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {
// Closes a prepared statement on every way out.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    // sqlite3_finalize on a null handle does nothing, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(handle); }
};

// True when every character is at or below space, for example the newline left after a statement's
// final semicolon.
bool OnlyBlanks(const char* text)
{
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) > ' ')
            return false;
    return true;
}

// NULL column values become a null QString. The byte count is read after the text, as SQLite
// requires.
QString ColumnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}
} // namespace

// Rewrites a leading "select top n" into a trailing limit. For example, "SELECT TOP 5 name FROM
// t;" becomes "SELECT name FROM t limit 5", because the lazy capture leaves the trailing ";" to
// the last group. Other statements come back unchanged.
QString TranslateJetSql(const QString& statement)
{
    static const QRegularExpression top(
        QStringLiteral(R"(^(\s*select)\s+top\s+(\d+)\s+(.*?)[\s;]*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = top.match(statement);
    if (!match.hasMatch())
        return statement;
    return match.captured(1) + QLatin1Char(' ') + match.captured(3) + QStringLiteral(" limit ") + match.captured(2);
}

TADOConnection::TADOConnection(QObject* owner) : QObject(owner) {}

TADOConnection::~TADOConnection()
{
    Close();
    FKey.fill('\0');
}

void TADOConnection::SetConnectionParameters(const QString& databaseFile, const QByteArray& key)
{
    if (databaseFile == FDatabaseFile && key == FKey)
        return;  // an open under way stays valid
    DiscardBackgroundOpen();
    FDatabaseFile = databaseFile;
    // The old key bytes are overwritten before the new key is assigned. detach gives FKey its own
    // buffer, so a later fill clears this copy.
    FKey.fill('\0');
    FKey = key;
    FKey.detach();
}

void TADOConnection::Fail(const QString& message)
{
    throw Exception(message);
}

// Uses only its arguments, so it can run on a worker thread. Returns either a handle or a null
// handle with the message "file: reason", and each failure closes the partly opened handle. A
// timeout of zero or less means no waiting on a busy database.
TADOConnection::Opened TADOConnection::OpenHandle(const QString& databaseFile, const QByteArray& key, int flags,
                                                  int timeoutSeconds)
{
    const QByteArray file = QFile::encodeName(databaseFile);
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.constData(), &handle, flags, nullptr);
    auto fail = [&](const QString& what) {
        sqlite3_close_v2(handle);
        return Opened{nullptr, QStringLiteral("%1: %2").arg(databaseFile, what)};
    };
    if (rc != SQLITE_OK)
        return fail(handle ? QString::fromUtf8(sqlite3_errmsg(handle)) : QString::fromUtf8(sqlite3_errstr(rc)));
    if (sqlite3_key(handle, key.constData(), static_cast<int>(key.size())) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(handle)));
    sqlite3_busy_timeout(handle, timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0);
    // The key is only tried on the first read: a wrong key or a file that is no database fails here.
    if (sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(handle)));
    return Opened{handle, QString()};
}

void TADOConnection::OpenWithFlags(int flags)
{
    if (Connected())
        return;
    // If a background open was started, its result is collected instead; get waits for it, and the
    // flags passed here go unused.
    const Opened opened = FOpening.valid() ? FOpening.get()
                                           : OpenHandle(FDatabaseFile, FKey, flags, FTimeoutSeconds);
    // Fail throws, so FHandle is set only on success.
    if (!opened.handle)
        Fail(opened.error);
    FHandle = opened.handle;
}

void TADOConnection::Open()
{
    OpenWithFlags(SQLITE_OPEN_READWRITE);
}

void TADOConnection::OpenInBackground()
{
    // Started at most once. The worker receives its own copies of the file name and key.
    if (Connected() || FOpening.valid())
        return;
    FOpening = std::async(std::launch::async, &TADOConnection::OpenHandle, FDatabaseFile, FKey,
                          int(SQLITE_OPEN_READWRITE), FTimeoutSeconds);
}

void TADOConnection::DiscardBackgroundOpen()
{
    // get waits for the worker, then closes whatever it opened; afterwards the future is no longer
    // valid.
    if (FOpening.valid())
        sqlite3_close_v2(FOpening.get().handle);
}

void TADOConnection::CreateAndOpen()
{
    if (Connected())
        Fail(QStringLiteral("%1: the connection is already open").arg(FDatabaseFile));
    DiscardBackgroundOpen();
    const QByteArray file = QFile::encodeName(FDatabaseFile);
    // O_EXCL makes this fail when the file already exists, so an existing database is never
    // truncated here.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail(QStringLiteral("%1: %2").arg(FDatabaseFile, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    // An empty file is an empty database; the key takes effect with the first write.
    OpenWithFlags(SQLITE_OPEN_READWRITE);
}

void TADOConnection::Close()
{
    DiscardBackgroundOpen();
    // Queries are closed before the handle goes away; QPointer skips queries that were already
    // deleted.
    for (const QPointer<TADOQuery>& dataset : std::as_const(FDatasets))
        if (dataset)
            dataset->Close();
    FDatasets.clear();
    if (FHandle) {
        sqlite3_close_v2(FHandle);
        FHandle = nullptr;
    }
}

void TADOConnection::Attach(TADOQuery* dataset)
{
    if (!FDatasets.contains(dataset))
        FDatasets.append(dataset);
}

TADOConnection::Result TADOConnection::Run(const QString& statement, bool resultRequired, bool keepRows)
{
    if (!Connected())
        Fail(QStringLiteral("Operation is not allowed when the object is closed."));
    const QByteArray text = TranslateJetSql(statement).toUtf8();
    Statement prepared;
    const char* tail = nullptr;
    // The length includes the terminating null, which SQLite accepts for a null-terminated string.
    if (sqlite3_prepare_v2(FHandle, text.constData(), static_cast<int>(text.size()) + 1, &prepared.handle, &tail)
        != SQLITE_OK)
        Fail(QString::fromUtf8(sqlite3_errmsg(FHandle)));
    // One statement per call: a second one behind it would run unseen.
    if (tail && !OnlyBlanks(tail))
        Fail(QStringLiteral("Characters found after end of SQL statement."));
    // A text holding only blanks or comments prepares without error but gives no handle.
    if (!prepared.handle)
        Fail(resultRequired ? QStringLiteral("CommandText does not return a result set.")
                            : QStringLiteral("Command text was not set for the command object."));
    const int columns = sqlite3_column_count(prepared.handle);
    // Checked before running, so a statement opened as a query never changes anything.
    if (resultRequired && columns == 0)
        Fail(QStringLiteral("CommandText does not return a result set."));

    Result result;
    for (int i = 0; i < columns; ++i)
        result.columns.append(QString::fromUtf8(sqlite3_column_name(prepared.handle, i)));
    // Each step gives a row, the end, or an error that throws partway. With keepRows false, rows
    // are stepped through and dropped.
    for (;;) {
        const int rc = sqlite3_step(prepared.handle);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            Fail(QString::fromUtf8(sqlite3_errmsg(FHandle)));
        if (!keepRows)
            continue;
        QStringList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(ColumnText(prepared.handle, i));
        result.rows.push_back(std::move(row));
    }
    return result;
}

void TADOQuery::SetSQL(const QString& text)
{
    Close();
    FSQL = text;
}

void TADOQuery::Open()
{
    Close();
    if (!FConnection)
        throw Exception(QStringLiteral("Missing Connection or ConnectionString."));
    // Run throws before FActive is set, so a failed Open leaves the query closed and unattached.
    FResult = FConnection->Run(FSQL, true, true);
    FConnection->Attach(this);
    FActive = true;
}

void TADOQuery::Close()
{
    FActive = false;
    FResult = {};
}

TField TADOQuery::FieldByName(const QString& name) const
{
    if (!FActive)
        throw Exception(QStringLiteral("%1: Cannot perform this operation on a closed dataset").arg(objectName()));
    // Column names match case-insensitively, and the first match wins. The value comes from the
    // first row only, and it is a null string when there are no rows.
    for (qsizetype i = 0; i < FResult.columns.size(); ++i) {
        if (FResult.columns[i].compare(name, Qt::CaseInsensitive) != 0)
            continue;
        const QString value = FResult.rows.empty() ? QString() : FResult.rows.front()[i];
        return TField(FResult.columns[i], value);
    }
    throw Exception(QStringLiteral("%1: Field '%2' not found").arg(objectName(), name));
}

void TADOCommand::Execute()
{
    if (!FConnection)
        throw Exception(QStringLiteral("Missing Connection or ConnectionString."));
    // Any rows the statement yields are stepped through but not kept.
    FConnection->Run(FCommandText, false, false);
}
