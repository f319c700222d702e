/*
 * Keeps one connection to Setting.db, unlocked with the build's key, and the statements the
 * client's windows run. The data module owns a connection plus two queries and two commands, all
 * bound to it and freed with the module. Start-up calls OpenInBackground(); RunSQL() opens the
 * connection on demand through OpenDatabase(). Any failure is turned into text by
 * DatabaseErrorText(), logged and shown, and closes the connection so that the next call opens it
 * again.
 */
#include "accedb.h"

#include "f_commfun.h"
#include "services.h"
#include "settings.h"
#include "vcl/application.h"

#include <QRegularExpression>
#include <string>

// Set by the program's start-up; the destructor clears it only while it still points at that
// instance.
TDB* DB = nullptr;

namespace {
// The component gets the data module as its Qt parent, so it is freed with the module, and it is
// named after the member that holds it.
template <typename T>
T* Component(QObject* owner, const char* name)
{
    auto* component = new T(owner);
    component->setObjectName(QString::fromLatin1(name));
    return component;
}
} // namespace

QString ServerUrlAsMeant(const QString& stored)
{
    static const QRegularExpression doubled(QStringLiteral("^http://(?=https?://)"), QRegularExpression::CaseInsensitiveOption);
    QString url = stored;
    return url.remove(doubled);
}

// Only the first character is tested, so "select …" and "SHOW …" are both queries. Leading blanks
// must be trimmed off first, as RunSQL does.
bool IsQueryStatement(const QString& trimmed)
{
    return !trimmed.isEmpty() && (trimmed.front() == QLatin1Char('S') || trimmed.front() == QLatin1Char('s'));
}

// The prefix is joined with no blank in between. Only an Exception's text gets a trailing line
// break.
QString DatabaseErrorText(std::exception_ptr error)
{
    const QString prefix = QStringLiteral("System Error");
    try {
        std::rethrow_exception(error);
    } catch (const QString& text) {
        return prefix + text;
    } catch (const std::string& text) {
        return prefix + QString::fromStdString(text);
    } catch (const Exception& e) {
        return prefix + e.Message() + QLatin1Char('\n');
    } catch (const char* text) {
        return prefix + QString::fromUtf8(text);
    } catch (...) {
        return QStringLiteral("Unknow System Error");
    }
}

// All four statement components share the one connection ADO, so a statement run through any of
// them runs on the same open database.
TDB::TDB(QObject* owner, QString databaseFile)
    : TDataModule(owner),
      ADO(Component<TADOConnection>(this, "ADO")),
      sql(Component<TADOQuery>(this, "sql")),
      ADOCMD(Component<TADOCommand>(this, "ADOCMD")),
      query(Component<TADOQuery>(this, "query")),
      cmd(Component<TADOCommand>(this, "cmd")),
      FDatabaseFile(std::move(databaseFile))
{
    setObjectName(QStringLiteral("DB"));
    sql->SetConnection(ADO);
    ADOCMD->SetConnection(ADO);
    query->SetConnection(ADO);
    cmd->SetConnection(ADO);
}

TDB::~TDB()
{
    ADO->Close();
    if (DB == this)
        DB = nullptr;
}

// An empty FDatabaseFile means Setting.db next to the program, joined directly onto ExeDir().
void TDB::SetConnection()
{
    ADO->SetConnectionTimeout(15);
    const QString file = FDatabaseFile.isEmpty() ? ExeDir() + QStringLiteral("Setting.db") : FDatabaseFile;
    ADO->SetConnectionParameters(file, QByteArrayLiteral(ZORVIK_DATABASE_PASSWORD));
}

void TDB::OpenInBackground()
{
    if (ADO->Connected())
        return;
    SetConnection();
    ADO->OpenInBackground();
}

bool TDB::OpenDatabase()
{
    if (ADO->Connected())
        return true;
    try {
        SetConnection();
        ADO->Open();
        return true;
    } catch (...) {
        WriteLog(DatabaseErrorText(std::current_exception()), LogAndShow);
        return false;
    }
}

bool TDB::RunSQL(const QString& statement, TADOQuery* dataset)
{
    const QString text = Trim(statement);
    // The connection is opened lazily here, which also reopens it after an earlier failure closed
    // it.
    if (!ADO->Connected() && !OpenDatabase())
        return false;
    try {
        if (IsQueryStatement(text)) {
            TADOQuery* target = dataset ? dataset : sql;
            // The dataset is closed before its statement is replaced, because it may still hold
            // the rows of a previous query.
            if (target->Active())
                target->Close();
            target->SetSQL(text);
            target->Open();
        } else {
            ADOCMD->SetCommandText(text);
            ADOCMD->ClearParameters();
            ADOCMD->Execute();
        }
        return true;
    } catch (...) {
        WriteLog(DatabaseErrorText(std::current_exception()), LogAndShow);
        // The connection is closed after any failure, so the next call opens it again.
        ADO->Close();
        return false;
    }
}

// These are two separate statements with no transaction around them. If the UPDATE fails, the
// column remains and is left empty.
bool TDB::AddServerUrlColumn()
{
    if (!RunSQL(QStringLiteral("ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL ")))
        return false;
    QString value = DefaultServerUrl();
    // Quotes are doubled because the value is joined into the statement as text.
    value.replace(QLatin1Char('\''), QStringLiteral("''"));
    return RunSQL(QStringLiteral("UPDATE BMConfig SET ServerUrl='") + value + QLatin1Char('\''));
}
