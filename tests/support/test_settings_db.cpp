/*
 * Builds and reads encrypted SQLite files through SQLCipher for tests. Open applies the key right
 * after opening. Create runs setup statements in order, and Value reads one cell back; each closes
 * its handle before returning. Hash returns a libsodium password hash string.
 */
#include "test_settings_db.h"

#include <sodium.h>
#include <sqlite3.h>

namespace TestSettingsDb {

namespace {
sqlite3* Open(const QString& path, const QByteArray& key, int flags)
{
    sqlite3* db = nullptr;
    // sqlite can return a handle even when opening fails, so it is closed before returning null.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // The key's result is not checked, so any problem with it surfaces from the statements that
    // run next.
    sqlite3_key(db, key.constData(), int(key.size()));
    return db;
}
} // namespace

bool Create(const QString& path, const QByteArray& key, const QStringList& statements, QString* error)
{
    sqlite3* db = Open(path, key, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) {
        if (error)
            *error = QStringLiteral("cannot create ") + path;
        return false;
    }
    // Statements run one at a time in autocommit, so those before a failing one stay applied.
    for (const QString& statement : statements) {
        char* message = nullptr;
        if (sqlite3_exec(db, statement.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            if (error)
                *error = QString::fromUtf8(message ? message : "error");
            sqlite3_free(message);
            sqlite3_close(db);
            return false;
        }
    }
    sqlite3_close(db);
    return true;
}

QString Value(const QString& path, const QByteArray& key, const QString& query)
{
    sqlite3* db = Open(path, key, SQLITE_OPEN_READONLY);
    if (!db)
        return QString();
    QString value;
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of query is compiled and only its first row is read. No row, or a
    // failed prepare, leaves value null.
    if (sqlite3_prepare_v2(db, query.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // A NULL cell gives an empty but non-null string, so callers can use isNull to tell it
        // from a missing row.
        value = text ? QString::fromUtf8(text) : QString(QLatin1String(""));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

QString Hash(const QByteArray& password)
{
    // sodium_init also succeeds when libsodium is already initialized, so Hash may be called
    // repeatedly.
    if (sodium_init() < 0)
        return QString();
    char hash[crypto_pwhash_STRBYTES];
    // The minimum cost limits keep hashing quick. The result is the NUL-terminated string form,
    // which carries its own salt and parameters.
    if (crypto_pwhash_str(hash, password.constData(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                          crypto_pwhash_MEMLIMIT_MIN) != 0)
        return QString();
    return QString::fromLatin1(hash);
}

} // namespace TestSettingsDb
