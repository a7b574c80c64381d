#include "store/Schema.h"

#include "store/Database.h"
#include "store/FieldDef.h"
#include "store/SqlGateway.h"
#include "store/StartupCheck.h"
#include "store/TableCursor.h"

#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <optional>

namespace telvora::schema {

namespace {

const QString kLineBreak = QStringLiteral("\r\n");

// The statement texts are kept line for line, as they are stored in the file's schema.
QString statement(std::initializer_list<const char*> lines)
{
    QString sql;
    for (const char* line : lines)
        sql += QString::fromUtf8(line) + kLineBreak;
    return sql;
}

void runAll(const SqlGateway& gateway, std::initializer_list<QString> statements)
{
    for (const QString& sql : statements)
        gateway.Run(sql);
}

} // namespace

void CreateTables(const SqlGateway& gateway)
{
    runAll(gateway, {
        statement({"CREATE TABLE IF NOT EXISTS telvora ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "version VARCHAR(255)); "}),
        statement({"CREATE TABLE IF NOT EXISTS servers ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "host VARCHAR(255) NOT NULL, ",
                   "port INTEGER, ",
                   "username VARCHAR(255) NOT NULL, ",
                   "password VARCHAR(255) NOT NULL, ",
                   "description TEXT, ",
                   "enabled Integer NOT NULL, ",
                   "deleted Integer NOT NULL); "}),
        statement({"CREATE TABLE IF NOT EXISTS infos ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "info TEXT);"}),
        statement({"CREATE TABLE IF NOT EXISTS chats ",
                   "(id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, ",
                   "chatid VARCHAR(255) NOT NULL, ",
                   "text TEXT, ",
                   "inout INTEGER);"}),
    });
    // What is still to be delivered (Outbox.h), why an entry failed when that
    // is more than its retries running out, and the history rows whose entries
    // went with their deleted account before they were delivered.
    runAll(gateway, {
        QStringLiteral("CREATE TABLE IF NOT EXISTS outbox (historyid INTEGER PRIMARY KEY NOT NULL, "
                       "accountid VARCHAR(255) NOT NULL, chatid VARCHAR(255) NOT NULL, topic TEXT NOT NULL, "
                       "payload BLOB NOT NULL, state INTEGER NOT NULL, attempts INTEGER NOT NULL, "
                       "created TEXT, lastattempt TEXT)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS outbox_account ON outbox (accountid)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS outbox_failures (historyid INTEGER PRIMARY KEY NOT NULL, "
                       "reason TEXT NOT NULL, final INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS outbox_abandoned (historyid INTEGER PRIMARY KEY NOT NULL)"),
    });
}

QString GetCurrentVersion()
{
    return QStringLiteral("1.0.0.2");
}

namespace {

// The parts of a dotted version, or nothing when it is not one.
std::optional<QList<quint32>> versionParts(const QString& text)
{
    QList<quint32> parts;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        // Digits only (no sign, no blank) and short enough to be a number.
        if (part.isEmpty() || part.size() > 9)
            return std::nullopt;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        parts << part.toUInt();
    }
    return parts;
}

// The columns each table the program writes is written with; a column
// outside these must take a row without a value. The cursors' migration only
// ever adds columns that may stay empty, so only the created ones count here.
struct WrittenTable {
    const char* name;
    std::initializer_list<const char*> columns;
};
const WrittenTable kWrittenTables[] = {
    {"telvora", {"id", "version"}},
    {"servers", {"id", "host", "port", "username", "password", "description", "enabled", "deleted"}},
    {"chats", {"id", "chatid", "text", "inout", "guid", "username", "datetime"}},
    {"outbox", {"historyid", "accountid", "chatid", "topic", "payload", "state", "attempts", "created", "lastattempt"}},
    {"outbox_failures", {"historyid", "reason", "final"}},
    {"chatreads", {"chatid", "lastread"}},
    {"settings", {"name", "value"}},
    {"tls_settings", {"account_id", "enabled", "ca_file", "cert_file", "key_file", "pin_sha256"}},
    {"chats_search_state", {"id", "below", "top"}},
    {"known_lists", {"account_id", "mqttstr", "infos_updated", "chats_updated"}},
    {"known_infos", {"account_id", "info_id", "info", "caption"}},
    {"known_chats", {"account_id", "position", "chat_id", "topic", "name", "description"}},
};

} // namespace

VersionOrder CompareVersions(const QString& recorded, const QString& current)
{
    if (recorded.isEmpty())
        return VersionOrder::Older;
    const auto found = versionParts(recorded);
    const auto own = versionParts(current);
    if (!found || !own)
        return VersionOrder::Unreadable;
    for (qsizetype i = 0; i < std::max(found->size(), own->size()); ++i) {
        const quint32 a = found->value(i, 0);
        const quint32 b = own->value(i, 0);
        if (a != b)
            return a < b ? VersionOrder::Older : VersionOrder::Newer;
    }
    return VersionOrder::Same;
}

QStringList RecordedVersions(const SqlGateway& gateway)
{
    QStringList versions;
    if (!gateway.HasTable(QStringLiteral("telvora")))
        return versions;
    QSqlQuery query = gateway.Run(QStringLiteral("select version from telvora"));
    while (query.next())
        versions << query.value(0).toString();
    return versions;
}

QString UnwritableColumn(const SqlGateway& gateway)
{
    for (const WrittenTable& table : kWrittenTables) {
        QSqlQuery query = gateway.Run(
            QStringLiteral("select name from pragma_table_info(?) where \"notnull\" and dflt_value is null"),
            {QString::fromLatin1(table.name)});
        while (query.next()) {
            const QString column = query.value(0).toString();
            const bool known = std::any_of(table.columns.begin(), table.columns.end(), [&](const char* name) {
                return column.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
            });
            if (!known)
                return QLatin1String(table.name) + QStringLiteral(": column ") + column;
        }
    }
    return {};
}

void AlterTables(const SqlGateway& gateway, const std::function<void()>& checkTables)
{
    QString oldVersion;
    QString id;
    {
        QSqlQuery query = gateway.Run(QStringLiteral("select * from telvora"));
        if (query.next()) {
            oldVersion = query.value(QStringLiteral("version")).toString();
            id = query.value(QStringLiteral("id")).toString();
        }
    }
    const QString current = GetCurrentVersion();
    if (oldVersion == current)
        return;
    // Start-up refused such a file before opening it for writing; this keeps
    // every other caller from downgrading one too.
    startup::RefuseNewerVersion(oldVersion);

    if (checkTables)
        checkTables();

    QSqlQuery query = gateway.Prepare(oldVersion.isEmpty()
                                          ? QStringLiteral("insert into telvora (id,version) values (:id,:version);")
                                          : QStringLiteral("update telvora set version = :version where id = :id;"));
    query.bindValue(QStringLiteral(":version"), current);
    query.bindValue(QStringLiteral(":id"), oldVersion.isEmpty() ? GetNewID() : id);
    SqlGateway::Run(query);
}

QString GetAlterSql(const TTableCursor& table, const QSqlQuery& query)
{
    const QSqlRecord columns = query.record();
    QString sql;
    for (const TFieldDef& field : table.Fields()) {
        bool present = false;
        for (int i = 0; i < columns.count() && !present; ++i)
            present = columns.fieldName(i).compare(field.Name, Qt::CaseInsensitive) == 0;
        if (present)
            continue;
        sql += QStringLiteral("Alter Table ") + table.TableName() + QStringLiteral(" Add column ") + field.Name
            + QStringLiteral(" ") + SqlFieldDef(field) + QStringLiteral(";") + kLineBreak;
    }
    return sql;
}

void AlterTable(const TTableCursor& table, const SqlGateway& gateway)
{
    QString additions;
    {
        const QSqlQuery query = gateway.Run(QStringLiteral(" select * from ") + table.TableName() + QStringLiteral(";"));
        additions = GetAlterSql(table, query);
    }
    // SQLite takes one statement per execution; the lines run in order, and
    // each added column stays even if a later line fails.
    for (const QString& line : additions.split(kLineBreak, Qt::SkipEmptyParts))
        gateway.Run(line);
}

void CreateHistoryIndexes(const SqlGateway& gateway)
{
    runAll(gateway, {
        // Duplicate recognition of received chat messages and loading one chat's
        // history look rows up by chat id (and guid); without this index both scan
        // the whole history.
        QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_guid ON chats (chatid, guid)"),
        // A chat's pages are read newest first by id; this index hands them over in
        // order, so a page costs the same however long the chat is.
        QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_id ON chats (chatid, id)"),
    });
}

void CreateReadState(const SqlGateway& gateway)
{
    const bool existed = gateway.HasTable(QStringLiteral("chatreads"));
    runAll(gateway, {
        QStringLiteral("CREATE TABLE IF NOT EXISTS chatreads (chatid TEXT PRIMARY KEY, lastread INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT)"),
    });
    // A history from before this table counts as read. The chats are visited one
    // by one through the (chatid, id) index: a GROUP BY would read every row's
    // entry, which holds the first start after an update for as long as the history is long.
    if (!existed)
        gateway.Run(WithDistinctChats()
                    + QStringLiteral("insert or ignore into chatreads (chatid, lastread) "
                                     "select id, (select max(id) from chats where chatid = chat.id) from chat "
                                     "where id is not null"));
}

QString WithDistinctChats()
{
    return QStringLiteral("with recursive chat(id) as ("
                          " select (select min(chatid) from chats)"
                          " union all select (select min(chatid) from chats where chatid > chat.id) from chat"
                          " where chat.id is not null) ");
}

QSet<QString> DistinctChats(const SqlGateway& gateway)
{
    QSqlQuery query = gateway.Run(WithDistinctChats() + QStringLiteral("select id from chat where id is not null"));
    QSet<QString> chats;
    while (query.next())
        chats.insert(query.value(0).toString());
    return chats;
}

void CreateKnownLists(const SqlGateway& gateway)
{
    runAll(gateway, {
        QStringLiteral("CREATE TABLE IF NOT EXISTS known_lists (account_id TEXT PRIMARY KEY NOT NULL, "
                       "mqttstr TEXT NOT NULL DEFAULT '', infos_updated TEXT, chats_updated TEXT)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS known_infos (account_id TEXT NOT NULL, info_id TEXT NOT NULL, "
                       "info TEXT NOT NULL DEFAULT '', caption TEXT NOT NULL DEFAULT '', "
                       "PRIMARY KEY (account_id, info_id))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS known_chats (account_id TEXT NOT NULL, position INTEGER NOT NULL, "
                       "chat_id TEXT NOT NULL, topic TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', "
                       "description TEXT NOT NULL DEFAULT '', PRIMARY KEY (account_id, position))"),
    });
}

void CreateTlsSettings(const SqlGateway& gateway)
{
    gateway.Run(QStringLiteral("create table if not exists tls_settings ("
                               "account_id text primary key not null, "
                               "enabled integer not null default 0, "
                               "ca_file text not null default '', "
                               "cert_file text not null default '', "
                               "key_file text not null default '', "
                               "pin_sha256 text not null default '')"));
}

namespace search {

namespace {

// The index holds no copy of the texts: it reads them from `chats` (external
// content), keeps no per-row sizes (nothing ranks by them) and is written only
// by the search index and the triggers below, which must hand it the values it holds.
const QString kIndexArguments = QStringLiteral(
    "text, username, content='chats', content_rowid='id', columnsize=0, "
    "tokenize = 'unicode61 remove_diacritics 2'");
// The rows with an id from `below` to `top` are in the index; below it they wait
// for the step-wise fill, above it for the next commit that appends a row.
const QString kCreateState = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS chats_search_state (id INTEGER PRIMARY KEY, below INTEGER NOT NULL, "
    "top INTEGER NOT NULL)");
// A changed or deleted row leaves the index with the values it was added with,
// and only when it was added: a row the index does not hold must not be taken out.
#define TELVORA_INDEXED_ROW                                                                                           \
    "WHEN EXISTS (SELECT 1 FROM chats_search_state WHERE id = 1 AND old.id >= below AND old.id <= top) "
const QString kTriggers[] = {
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS chats_search_update AFTER UPDATE OF text, username ON chats "
                   TELVORA_INDEXED_ROW "BEGIN "
                   "INSERT INTO chats_search (chats_search, rowid, text, username) "
                   "VALUES ('delete', old.id, old.text, old.username); "
                   "INSERT INTO chats_search (rowid, text, username) VALUES (new.id, new.text, new.username); END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS chats_search_delete AFTER DELETE ON chats " TELVORA_INDEXED_ROW
                   "BEGIN INSERT INTO chats_search (chats_search, rowid, text, username) "
                   "VALUES ('delete', old.id, old.text, old.username); END"),
};
#undef TELVORA_INDEXED_ROW
// The insert trigger is gone: it wrote every row into the index on its own, and
// each statement's implicit savepoint made the index write those terms out as a
// segment of their own, one per message. It is still dropped where found.
const char* const kTriggerNames[] = {"chats_search_insert", "chats_search_update", "chats_search_delete"};

// The definition a table of the file was created with, empty when it has none.
QString definition(const SqlGateway& gateway, const QString& table)
{
    QSqlQuery query = gateway.Run(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {table});
    return query.next() ? query.value(0).toString() : QString();
}

} // namespace

bool Available(const SqlGateway& gateway)
{
    QSqlQuery probe(gateway.Connection());
    return probe.exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS temp.chats_search_probe USING fts5(x)")) &&
           probe.exec(QStringLiteral("DROP TABLE temp.chats_search_probe"));
}

bool Outdated(const SqlGateway& gateway)
{
    const QString index = definition(gateway, QStringLiteral("chats_search"));
    const QString state = definition(gateway, QStringLiteral("chats_search_state"));
    return (!index.isEmpty() && !index.contains(kIndexArguments)) ||
           (!state.isEmpty() && !state.contains(QStringLiteral(" top ")));
}

void DropTriggers(const SqlGateway& gateway)
{
    for (const char* name : kTriggerNames)
        gateway.Run(QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(name));
}

void Drop(const SqlGateway& gateway)
{
    DropTriggers(gateway);
    DropIndex(gateway);
    gateway.Run(QStringLiteral("DROP TABLE IF EXISTS chats_search_state"));
}

void CreateState(const SqlGateway& gateway)
{
    gateway.Run(kCreateState);
}

bool HasIndex(const SqlGateway& gateway)
{
    return !definition(gateway, QStringLiteral("chats_search")).isEmpty();
}

void DropIndex(const SqlGateway& gateway)
{
    gateway.Run(QStringLiteral("DROP TABLE IF EXISTS chats_search"));
}

void CreateIndex(const SqlGateway& gateway)
{
    gateway.Run(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS chats_search USING fts5(") + kIndexArguments +
                QLatin1Char(')'));
    // Merged in larger steps: each commit adds a small segment, and merging
    // four at a time made merging most of what a commit cost.
    gateway.Run(QStringLiteral("INSERT INTO chats_search (chats_search, rank) VALUES ('automerge', 16)"));
    // Everything stored so far waits for the fill; what comes from now on each commit adds.
    gateway.Run(QStringLiteral("INSERT OR REPLACE INTO chats_search_state (id, below, top) "
                               "SELECT 1, IFNULL(MAX(id), 0) + 1, IFNULL(MAX(id), 0) FROM chats"));
}

void CreateTriggers(const SqlGateway& gateway)
{
    gateway.Run(QStringLiteral("DROP TRIGGER IF EXISTS chats_search_insert"));
    for (const QString& trigger : kTriggers)
        gateway.Run(trigger);
}

bool CreateVocabulary(const SqlGateway& gateway)
{
    QSqlQuery vocabulary(gateway.Connection());
    return vocabulary.exec(QStringLiteral(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.chats_search_words USING fts5vocab(main, chats_search, row)"));
}

} // namespace search

} // namespace telvora::schema
