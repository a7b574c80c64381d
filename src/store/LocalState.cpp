#include "store/LocalState.h"

#include "base/Error.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <initializer_list>

namespace {

// Prepares and runs one statement with its bound values; a failure raises with the database's reason.
void run(QSqlQuery& query, const QString& sql, std::initializer_list<QVariant> values = {})
{
    query.setForwardOnly(true);
    bool ok = query.prepare(sql);
    if (ok) {
        int i = 0;
        for (const QVariant& value : values)
            query.bindValue(i++, value);
        ok = query.exec();
    }
    if (!ok) {
        const QSqlError error = query.lastError();
        const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
        throw telvora::Error(text.isEmpty() ? QStringLiteral("unknown database error") : text);
    }
}

} // namespace

TLocalState::TLocalState(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

void TLocalState::Open()
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query, QStringLiteral("select 1 from sqlite_master where type = 'table' and name = 'chatreads'"));
    const bool existed = query.next();
    query.finish();
    run(query, QStringLiteral("CREATE TABLE IF NOT EXISTS chatreads (chatid TEXT PRIMARY KEY, lastread INTEGER NOT NULL)"));
    run(query, QStringLiteral("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT)"));
    // A history from before this table counts as read. The chats are visited one
    // by one through the (chatid, id) index: a GROUP BY would read every row's
    // entry, which holds the first start after an update for as long as the history is long.
    if (!existed)
        run(query, QStringLiteral(
            "with recursive chat(id) as ("
            " select (select min(chatid) from chats)"
            " union all select (select min(chatid) from chats where chatid > chat.id) from chat where chat.id is not null) "
            "insert or ignore into chatreads (chatid, lastread) "
            "select id, (select max(id) from chats where chatid = chat.id) from chat where id is not null"));
}

TChatSummary TLocalState::Summary(const QString& chatID)
{
    TChatSummary summary;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query,
        QStringLiteral("select count(*) from chats where chatid = ? and inout = 0 and id > "
                       "coalesce((select lastread from chatreads where chatid = ?), 0)"),
        {chatID, chatID});
    if (query.next())
        summary.Unread = query.value(0).toInt();
    query.finish();
    run(query, QStringLiteral("select id, text, datetime, inout from chats where chatid = ? order by id desc limit 1"),
        {chatID});
    if (query.next()) {
        summary.LastId = query.value(0).toLongLong();
        summary.LastText = query.value(1).toString();
        summary.LastDateTime = query.value(2);
        summary.LastOutgoing = query.value(3).toInt() == 1;
    }
    return summary;
}

QSet<QString> TLocalState::ChatsWithHistory()
{
    // One probe of the (chatid, id) index per chat, not a read of every row.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query, QStringLiteral("with recursive chat(id) as ("
                              " select (select min(chatid) from chats)"
                              " union all select (select min(chatid) from chats where chatid > chat.id) from chat "
                              " where chat.id is not null) "
                              "select id from chat where id is not null"));
    QSet<QString> chats;
    while (query.next())
        chats.insert(query.value(0).toString());
    return chats;
}

void TLocalState::MarkRead(const QString& chatID, qint64 lastId)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query,
        QStringLiteral("insert into chatreads (chatid, lastread) values (?, ?) "
                       "on conflict(chatid) do update set lastread = max(lastread, excluded.lastread)"),
        {chatID, lastId});
}

QString TLocalState::Setting(const QString& name, const QString& fallback)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query, QStringLiteral("select value from settings where name = ?"), {name});
    return query.next() ? query.value(0).toString() : fallback;
}

void TLocalState::SetSetting(const QString& name, const QString& value)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    run(query,
        QStringLiteral("insert into settings (name, value) values (?, ?) "
                       "on conflict(name) do update set value = excluded.value"),
        {name, value});
}
