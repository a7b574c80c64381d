/*
 * Stores and reloads, per account, the infos and chat list it last received and when each came, in
 * three tables keyed by account id. Open creates the tables first. Each writer wraps its
 * statements in one Transaction and ends by stamping the account's known_lists row through touch.
 * LoadAll reads known_lists first and attaches infos and chats only to the accounts found there.
 */
#include "store/KnownLists.h"

#include "store/Schema.h"

#include <QHash>
#include <QSqlQuery>

namespace {

// Times are kept as UTC text with milliseconds: comparable and free of the zone of the day.
QString timeText(const QDateTime& when)
{
    return when.toUTC().toString(Qt::ISODateWithMs);
}

// A NULL column, or text that does not parse as an ISO date with milliseconds, gives an invalid
// QDateTime, which Account reads as nothing received yet.
QDateTime timeOf(const QVariant& value)
{
    if (value.isNull())
        return {};
    QDateTime when = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return when.isValid() ? when.toLocalTime() : QDateTime();
}

} // namespace

TKnownLists::TKnownLists(const telvora::SqlGateway& gateway)
    : m_gateway(gateway)
{
}

void TKnownLists::Open()
{
    telvora::schema::CreateKnownLists(m_gateway);
    m_open = true;
}

// Upserts the account's row. A new row gets only the given timestamp column and leaves the other
// NULL. An existing row takes the new mqttstr and keeps the other timestamp untouched.
void TKnownLists::touch(const QString& accountId, const QString& mqttStr, const char* column, const QDateTime& when)
{
    // `column` is one of the two names below, never an outside value.
    m_gateway.Run(QStringLiteral("insert into known_lists (account_id, mqttstr, %1) values (?, ?, ?) "
                                 "on conflict(account_id) do update set mqttstr = excluded.mqttstr, %1 = excluded.%1")
                      .arg(QLatin1String(column)),
                  {accountId, mqttStr, timeText(when)});
}

void TKnownLists::PutInfo(const QString& accountId, const QString& mqttStr, const Info& info, const QDateTime& when)
{
    PutInfos({{accountId, mqttStr, info, when}});
}

void TKnownLists::PutInfos(const QList<InfoAt>& infos)
{
    // An empty list opens no transaction and writes nothing, not even a timestamp.
    if (infos.isEmpty())
        return;
    telvora::Transaction transaction(m_gateway);
    QSqlQuery insert = m_gateway.Prepare(QStringLiteral(
        "insert into known_infos (account_id, info_id, info, caption) values (?, ?, ?, ?) "
        "on conflict(account_id, info_id) do update set info = excluded.info, caption = excluded.caption"));
    // Later entries overwrite earlier ones, so each account ends with its last entry in list
    // order: A at t1, B at t2, A at t3 stamps A with t3 and B with t2. The pointers stay valid
    // because `infos` is not changed meanwhile.
    QHash<QString, const InfoAt*> last; // per account, its newest
    for (const InfoAt& info : infos) {
        insert.bindValue(0, info.AccountId);
        insert.bindValue(1, info.Kept.InfoId);
        insert.bindValue(2, info.Kept.Text);
        insert.bindValue(3, info.Kept.Caption);
        telvora::SqlGateway::Run(insert);
        last.insert(info.AccountId, &info);
    }
    for (const InfoAt* info : std::as_const(last))
        touch(info->AccountId, info->MqttStr, "infos_updated", info->When);
    transaction.Commit();
}

void TKnownLists::ReplaceChats(const QString& accountId, const QString& mqttStr, const QList<Chat>& chats,
                               const QDateTime& when)
{
    // One transaction for the whole list: one sync, whatever its length.
    telvora::Transaction transaction(m_gateway);
    // An empty list still clears the account's chats and stamps chats_updated.
    m_gateway.Run(QStringLiteral("delete from known_chats where account_id = ?"), {accountId});
    QSqlQuery insert = m_gateway.Prepare(QStringLiteral(
        "insert or replace into known_chats (account_id, position, chat_id, topic, name, description) "
        "values (?, ?, ?, ?, ?, ?)"));
    // Positions count only the kept chats, so they run 0, 1, 2 without gaps, and LoadAll's
    // position order returns the list as received.
    int position = 0;
    QSet<QString> seen;
    for (const Chat& chat : chats) {
        // A list naming a chat twice keeps its first place, as the chat list does.
        if (seen.contains(chat.ChatId))
            continue;
        seen.insert(chat.ChatId);
        insert.bindValue(0, accountId);
        insert.bindValue(1, position++);
        insert.bindValue(2, chat.ChatId);
        insert.bindValue(3, chat.Topic);
        insert.bindValue(4, chat.Name);
        insert.bindValue(5, chat.Description);
        telvora::SqlGateway::Run(insert);
    }
    // Ends the prepared insert before touch runs its own statement and the transaction commits.
    insert.finish();
    touch(accountId, mqttStr, "chats_updated", when);
    transaction.Commit();
}

void TKnownLists::RemoveAccount(const QString& accountId)
{
    telvora::Transaction transaction(m_gateway);
    for (const char* table : {"known_infos", "known_chats", "known_lists"})
        m_gateway.Run(QStringLiteral("delete from %1 where account_id = ?").arg(QLatin1String(table)), {accountId});
    transaction.Commit();
}

QList<TKnownLists::Account> TKnownLists::LoadAll()
{
    QList<Account> accounts;
    // Maps an account id to its index in `accounts`. Infos and chats of an account without a
    // known_lists row find no entry and are left out of the result.
    QHash<QString, qsizetype> at;
    {
        QSqlQuery query = m_gateway.Run(
            QStringLiteral("select account_id, mqttstr, infos_updated, chats_updated from known_lists order by rowid"));
        while (query.next()) {
            Account account;
            account.AccountId = query.value(0).toString();
            account.MqttStr = query.value(1).toString();
            account.InfosUpdated = timeOf(query.value(2));
            account.ChatsUpdated = timeOf(query.value(3));
            at.insert(account.AccountId, accounts.size());
            accounts.append(std::move(account));
        }
    }
    {
        // Rowid order is receipt order. An updated info keeps its row, so it stays in its first
        // place.
        QSqlQuery query = m_gateway.Run(
            QStringLiteral("select account_id, info_id, info, caption from known_infos order by rowid"));
        while (query.next()) {
            const auto it = at.constFind(query.value(0).toString());
            if (it != at.constEnd())
                accounts[*it].Infos.append(
                    {query.value(1).toString(), query.value(2).toString(), query.value(3).toString()});
        }
    }
    QSqlQuery query = m_gateway.Run(QStringLiteral(
        "select account_id, chat_id, topic, name, description from known_chats order by account_id, position"));
    while (query.next()) {
        const auto it = at.constFind(query.value(0).toString());
        if (it != at.constEnd())
            accounts[*it].Chats.append({query.value(1).toString(), query.value(2).toString(),
                                        query.value(3).toString(), query.value(4).toString()});
    }
    return accounts;
}

QSet<QString> TKnownLists::HistoryChats()
{
    return telvora::schema::DistinctChats(m_gateway);
}
