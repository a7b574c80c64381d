/*
 * Answers chat-list questions from the chats history and the chatreads marks, and keeps named
 * settings. Open must create both tables before any other call.
 */
#include "store/LocalState.h"

#include "store/Schema.h"

#include <QSqlQuery>

TLocalState::TLocalState(QString connectionName)
    : m_gateway(std::move(connectionName))
{
}

void TLocalState::Open()
{
    telvora::schema::CreateReadState(m_gateway);
}

TChatSummary TLocalState::Summary(const QString& chatID)
{
    TChatSummary summary;
    {
        // The limited inner select stops after MaxCountedUnread rows, so Unread is at most 10000.
        // A chat without a mark counts every incoming (inout = 0) row.
        QSqlQuery query = m_gateway.Run(
            QStringLiteral("select count(*) from (select 1 from chats where chatid = ? and inout = 0 and id > "
                           "coalesce((select lastread from chatreads where chatid = ?), 0) limit ?)"),
            {chatID, chatID, TChatSummary::MaxCountedUnread});
        if (query.next())
            summary.Unread = query.value(0).toInt();
    }
    // Takes the newest row in either direction. With no row, the summary keeps LastId 0.
    QSqlQuery query = m_gateway.Run(
        QStringLiteral("select id, text, datetime, inout from chats where chatid = ? order by id desc limit 1"), {chatID});
    if (query.next()) {
        summary.LastId = query.value(0).toLongLong();
        summary.LastText = query.value(1).toString();
        summary.LastDateTime = query.value(2);
        summary.LastOutgoing = query.value(3).toInt() == 1;
    }
    return summary;
}

qint64 TLocalState::FirstUnread(const QString& chatID)
{
    // Through the (chatid, id) index: the first row above the mark, not a count.
    return m_gateway.Scalar(QStringLiteral("select coalesce(min(id), 0) from chats where chatid = ? and inout = 0 and id > "
                                           "coalesce((select lastread from chatreads where chatid = ?), 0)"),
                            {chatID, chatID});
}

QSet<QString> TLocalState::ChatsWithHistory()
{
    return telvora::schema::DistinctChats(m_gateway);
}

void TLocalState::MarkRead(const QString& chatID, qint64 lastId)
{
    // max() keeps a mark from moving back: with 50 stored, marking 40 leaves 50.
    m_gateway.Run(QStringLiteral("insert into chatreads (chatid, lastread) values (?, ?) "
                                 "on conflict(chatid) do update set lastread = max(lastread, excluded.lastread)"),
                  {chatID, lastId});
}

QString TLocalState::Setting(const QString& name, const QString& fallback)
{
    QSqlQuery query = m_gateway.Run(QStringLiteral("select value from settings where name = ?"), {name});
    // Only a missing row gives `fallback`; a row holding NULL reads as an empty string.
    return query.next() ? query.value(0).toString() : fallback;
}

void TLocalState::SetSetting(const QString& name, const QString& value)
{
    m_gateway.Run(QStringLiteral("insert into settings (name, value) values (?, ?) "
                                 "on conflict(name) do update set value = excluded.value"),
                  {name, value});
}
