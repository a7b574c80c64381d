#include "store/TelvoraDatabase.h"

#include "store/Database.h"
#include "store/Schema.h"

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
    , m_history(m_gateway)
    , m_outbox(m_gateway)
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

QByteArray TTelvoraDatabase::FileIdentity() const
{
    return ::FileIdentity(FilePath());
}

void TTelvoraDatabase::CheckFile()
{
    // Rolled back when it goes: a write that proves the file takes writes.
    // Another program's lock says nothing of that.
    const telvora::Transaction probe(m_gateway);
    m_gateway.Run(QStringLiteral("update telvora set version = version"));
    // Through the table itself (min()/max() would read a covering index): a
    // damaged page at the top of its tree is found now, not when a message or
    // the chat meets it.
    m_gateway.Run(QStringLiteral("select (select inout from chats order by id limit 1), "
                                 "(select inout from chats order by id desc limit 1)"));
}

void TTelvoraDatabase::Checkpoint()
{
    QSqlQuery checkpoint(FDConnection());
    checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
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
    telvora::schema::CreateTables(m_gateway);
}

void TTelvoraDatabase::AlterTables()
{
    telvora::schema::AlterTables(m_gateway, [this] { CheckTables(); });
}

void TTelvoraDatabase::CheckTables()
{
    telvora::schema::AlterTable(FDTelvora, m_gateway);
    telvora::schema::AlterTable(FDServers, m_gateway);
    telvora::schema::AlterTable(FDChats, m_gateway);
}

void TTelvoraDatabase::OpenTables()
{
    // After the migration, which adds the `guid` the lookup index holds.
    telvora::schema::CreateHistoryIndexes(m_gateway);
    FDServers.Open();
    FDChats.Open();
}
