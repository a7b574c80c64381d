#include "store/TelvoraDatabase.h"

#include "store/Database.h"
#include "store/Migration.h"

#include <QSqlQuery>
#include <QUuid>

namespace {

TFieldDefs serverFields()
{
    return {
        {QStringLiteral("id"), TFieldKind::String, 255, true},
        {QStringLiteral("host"), TFieldKind::String, 255, true},
        {QStringLiteral("port"), TFieldKind::Integer, 0, false},
        {QStringLiteral("username"), TFieldKind::String, 255, true},
        {QStringLiteral("password"), TFieldKind::String, 255, true},
        {QStringLiteral("description"), TFieldKind::LongText, 0, false},
        {QStringLiteral("enabled"), TFieldKind::Integer, 0, true},
        {QStringLiteral("deleted"), TFieldKind::Integer, 0, true},
    };
}

TFieldDefs chatFields()
{
    return {
        {QStringLiteral("id"), TFieldKind::AutoInc, 0, false},
        {QStringLiteral("chatid"), TFieldKind::String, 255, true},
        {QStringLiteral("text"), TFieldKind::LongText, 0, false},
        {QStringLiteral("inout"), TFieldKind::Integer, 0, false},
        {QStringLiteral("guid"), TFieldKind::String, 255, false},
        {QStringLiteral("username"), TFieldKind::String, 255, false},
        {QStringLiteral("datetime"), TFieldKind::DateTime, 0, false},
    };
}

TFieldDefs versionFields()
{
    return {
        {QStringLiteral("id"), TFieldKind::String, 255, true},
        {QStringLiteral("version"), TFieldKind::String, 255, false},
    };
}

} // namespace

TTelvoraDatabase::TTelvoraDatabase(QObject* parent)
    : QObject(parent)
    , FDServers(QStringLiteral("servers"), serverFields(), this)
    , FDChats(QStringLiteral("chats"), chatFields(), this)
    , FDTelvora(QStringLiteral("telvora"), versionFields(), this)
    // A connection of its own, so several databases (tests) can live side by side.
    , m_connectionName(QStringLiteral("telvora-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_history(m_connectionName)
    , m_outbox(m_connectionName)
{
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    FDServers.SetConnectionName(m_connectionName);
    FDChats.SetConnectionName(m_connectionName);
    FDTelvora.SetConnectionName(m_connectionName);
}

TTelvoraDatabase::~TTelvoraDatabase()
{
    FDServers.Close();
    FDChats.Close();
    m_query.reset();
    m_history.Release();
    m_outbox.Release();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlDatabase TTelvoraDatabase::FDConnection() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlQuery& TTelvoraDatabase::FDQuery()
{
    if (!m_query)
        m_query = std::make_unique<QSqlQuery>(FDConnection());
    return *m_query;
}

void TTelvoraDatabase::CreateDB()
{
    ::CreateDB();
}

void TTelvoraDatabase::OpenDB()
{
    QSqlDatabase db = FDConnection();
    ::OpenDB(db);
}

void TTelvoraDatabase::CreateTables()
{
    ::CreateTables(FDQuery());
    m_outbox.CreateTable();
}

void TTelvoraDatabase::AlterTables()
{
    ::AlterTables(FDQuery(), [this](QSqlQuery& query) { CheckTables(query); });
}

void TTelvoraDatabase::CheckTables(QSqlQuery& query)
{
    AlterTable(FDTelvora, query);
    AlterTable(FDServers, query);
    AlterTable(FDChats, query);
}

void TTelvoraDatabase::OpenTables()
{
    // Duplicate recognition of received chat messages and loading one chat's
    // history look rows up by chat id (and guid); without this index both scan
    // the whole history. Created here, after the migration has added `guid`.
    ExecSql(FDQuery(), QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_guid ON chats (chatid, guid)"));
    // A chat's pages are read newest first by id; this index hands them over in
    // order, so a page costs the same however long the chat is.
    ExecSql(FDQuery(), QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_id ON chats (chatid, id)"));
    FDQuery().clear();
    FDServers.Open();
    FDChats.Open();
}
