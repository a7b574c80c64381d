#pragma once

#include "store/SqlGateway.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QVariant>

// What one chat looks like in the chat list: how many received messages the
// user has not seen, and its newest message.
struct TChatSummary {
    // Counted up to MaxCountedUnread: no screen shows more (badges stop at
    // 99+), and counting a history that was never read would hold the start.
    static constexpr int MaxCountedUnread = 10000;
    int Unread = 0;
    qint64 LastId = 0;  // 0: the chat has no stored message
    QString LastText;
    QVariant LastDateTime;
    bool LastOutgoing = false;
};

// The program's own state beside the specified tables, in two tables of its
// own: `chatreads` (per chat, the newest history row the user has seen) and
// `settings` (named values such as the notification switch). Both are created
// with IF NOT EXISTS; when `chatreads` is new, every chat already in the history
// counts as read, so an existing history does not arrive as a flood of unread
// messages (Schema.h). Outside values are bound; failures raise telvora::Error
// with SQLite's result code.
class TLocalState {
public:
    explicit TLocalState(QString connectionName);

    void Open();

    // Received rows of the chat newer than its read mark, and its newest row.
    TChatSummary Summary(const QString& chatID);
    // The oldest received row of the chat newer than its read mark; 0 when none is unread.
    qint64 FirstUnread(const QString& chatID);
    // Every chat id the history holds a message of.
    QSet<QString> ChatsWithHistory();
    // The user has seen the chat up to the row `lastId` (a lower mark is ignored).
    void MarkRead(const QString& chatID, qint64 lastId);

    QString Setting(const QString& name, const QString& fallback = {});
    void SetSetting(const QString& name, const QString& value);

private:
    telvora::SqlGateway m_gateway;
};
