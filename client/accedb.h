#pragma once

#include "vcl/database.h"

#include <QString>
#include <exception>

// The data module over Setting.db: one connection, opened on demand, and the statements the
// windows run. Failures are shown and logged here; callers get a success flag.
class TDB : public TDataModule {
public:
    // databaseFile empty: Setting.db in the directory of the running executable.
    explicit TDB(QObject* owner = nullptr, QString databaseFile = QString());
    ~TDB() override;

    TADOConnection* ADO;
    TADOQuery* sql;
    TADOCommand* ADOCMD;
    TADOQuery* query;
    TADOCommand* cmd;

    // Opens ADO unless it is open already. False after a failure, which has been reported.
    bool OpenDatabase();
    // Starts opening ADO beside the program's other start-up work (the key's derivation takes a
    // while); the next OpenDatabase() takes the outcome and reports a failure as its own.
    void OpenInBackground();
    // Runs one statement: a query (first character S or s) into dataset, or sql when none is
    // given; anything else through ADOCMD. False after a failure, which has been reported and
    // has closed the connection.
    bool RunSQL(const QString& statement, TADOQuery* dataset = nullptr);
    // Adds the ServerUrl column that databases from before the server address was configurable
    // lack, holding DefaultServerUrl(). False after a failure, which has been reported.
    bool AddServerUrlColumn();

private:
    void SetConnection();

    QString FDatabaseFile;
};

extern TDB* DB;

// The server address as stored. Builds for an https:// service host once stored it behind a second
// scheme ("http://https://host:port"), which no browser can reach: that is read as the address meant.
QString ServerUrlAsMeant(const QString& stored);
// True when the trimmed statement is run as a query.
bool IsQueryStatement(const QString& trimmed);
// The text reported for the failure held by error.
QString DatabaseErrorText(std::exception_ptr error);
