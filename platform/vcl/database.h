#pragma once

#include "vcl/exception.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <future>
#include <vector>

struct sqlite3;
class TADOQuery;

// Database access over SQLCipher with the data-access components' shape: a connection, query
// datasets that hold a result, and commands that discard one. Every failure is thrown as an
// Exception carrying the database library's message; the key never appears in a message.

// The class library's data-module class: a non-visual owner of data-access components.
class TDataModule : public QObject {
public:
    explicit TDataModule(QObject* owner = nullptr) : QObject(owner) {}
};

class TADOConnection : public QObject {
public:
    explicit TADOConnection(QObject* owner = nullptr);
    ~TADOConnection() override;

    bool Connected() const { return FHandle != nullptr; }

    // How long an open or a statement waits for a lock held by another process.
    void SetConnectionTimeout(int seconds) { FTimeoutSeconds = seconds; }
    int ConnectionTimeout() const { return FTimeoutSeconds; }
    // The database file and its key, used by the next Open.
    void SetConnectionParameters(const QString& databaseFile, const QByteArray& key);
    QString DatabaseFile() const { return FDatabaseFile; }

    // Opens an existing database file for reading and writing (read-only when the file cannot be
    // written) and checks the key by reading the schema. Never creates the file.
    void Open();
    // Starts that open on a thread of its own, so that the key's derivation runs beside other
    // work. The next Open() takes its outcome, success or failure, as if it had run there; new
    // connection parameters or Close() discard it.
    void OpenInBackground();
    // Makes a new, empty database file (fails when one exists) and opens it with the key.
    // Only tools and tests make databases; the program never does.
    void CreateAndOpen();
    // Closes the connection and every query dataset open on it. Harmless when closed.
    void Close();

    struct Result {
        QStringList columns;
        std::vector<QStringList> rows;
    };

private:
    friend class TADOQuery;
    friend class TADOCommand;
    // Runs one statement and hands back its rows as text, or none when they are not wanted.
    Result Run(const QString& statement, bool resultRequired, bool keepRows);
    // A handle, or the message of the failure; never both.
    struct Opened {
        sqlite3* handle = nullptr;
        QString error;
    };
    static Opened OpenHandle(const QString& databaseFile, const QByteArray& key, int flags, int timeoutSeconds);
    void OpenWithFlags(int flags);
    void DiscardBackgroundOpen();
    [[noreturn]] void Fail(const QString& message);
    void Attach(TADOQuery* dataset);

    sqlite3* FHandle = nullptr;
    std::future<Opened> FOpening;
    int FTimeoutSeconds = 15;
    QString FDatabaseFile;
    QByteArray FKey;
    QList<QPointer<TADOQuery>> FDatasets;
};

// A column of the current record of a query dataset.
class TField {
public:
    TField(QString name, QString value) : FName(std::move(name)), FValue(std::move(value)) {}
    const QString& FieldName() const { return FName; }
    // The value as text; NULL and the field of an empty result read as empty text.
    const QString& AsString() const { return FValue; }

private:
    QString FName;
    QString FValue;
};

class TADOQuery : public QObject {
public:
    explicit TADOQuery(QObject* owner = nullptr) : QObject(owner) {}

    void SetConnection(TADOConnection* connection) { FConnection = connection; }
    TADOConnection* Connection() const { return FConnection; }

    // The statement text that Open runs. Setting it closes an open result.
    void SetSQL(const QString& text);
    const QString& SQL() const { return FSQL; }

    // Runs the statement, which must produce a result set, and stands on its first record.
    void Open();
    void Close();
    bool Active() const { return FActive; }
    int RecordCount() const { return Active() ? static_cast<int>(FResult.rows.size()) : 0; }
    bool IsEmpty() const { return RecordCount() == 0; }

    // Looks a column up by name, ignoring letter case; a name the result lacks throws.
    TField FieldByName(const QString& name) const;

private:
    QPointer<TADOConnection> FConnection;
    QString FSQL;
    bool FActive = false;
    TADOConnection::Result FResult;
};

class TADOCommand : public QObject {
public:
    explicit TADOCommand(QObject* owner = nullptr) : QObject(owner) {}

    void SetConnection(TADOConnection* connection) { FConnection = connection; }
    TADOConnection* Connection() const { return FConnection; }

    void SetCommandText(const QString& text) { FCommandText = text; }
    const QString& CommandText() const { return FCommandText; }
    // Statements run as plain text and no parameter is ever bound, so there is nothing to keep.
    void ClearParameters() {}

    // Runs the command; any rows it produces are discarded unread.
    void Execute();

private:
    QPointer<TADOConnection> FConnection;
    QString FCommandText;
};

// The statement that SQLite runs for a statement in the Jet dialect: "select top N rest" becomes
// "select rest limit N"; every other statement is passed unchanged.
QString TranslateJetSql(const QString& statement);
