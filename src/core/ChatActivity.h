#pragma once

#include "store/ChatHistory.h"
#include "store/LocalState.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

// What the chat list shows beside each chat and what the notifications need:
// unread counts and newest messages (kept in the database's own tables through
// TLocalState, cached here), which chat the user is looking at, and the
// notification switch. A chat the user looks at is read up to its newest row,
// and stays so while messages arrive.
class TChatActivity : public QObject {
    Q_OBJECT
public:
    explicit TChatActivity(QObject* parent = nullptr);

    // Creates the tables when needed; runs after the database is open.
    void Open(const QString& connectionName);
    bool IsOpen() const { return m_state.has_value(); }

    // The chat's unread count and newest message; an empty summary before Open
    // or when the database cannot say.
    TChatSummary Summary(const QString& chatID);
    // The chat's oldest received message the user has not seen (its history
    // row id); 0 when none is unread, before Open, or when the file cannot say.
    qint64 FirstUnread(const QString& chatID);
    // The chat whose conversation the user is looking at now; empty: none.
    // Showing a chat marks it read.
    void SetShownChat(const QString& chatID);
    const QString& ShownChat() const { return m_shown; }
    // A message of the chat was stored; a summary held already takes it in
    // without asking the file again (a count of the unread rows per message
    // made a flood into one chat quadratic).
    void Stored(const QString& chatID, const THistoryRow& row);
    // Marks the chat read up to its newest row.
    void MarkRead(const QString& chatID);

    // The notification switch, kept in the settings table; on unless turned off.
    bool NotificationsEnabled();
    void SetNotificationsEnabled(bool enabled);
    // Whether closing the window leaves the program running in the tray; kept
    // beside the notification switch, off unless turned on.
    bool KeepInTray();
    void SetKeepInTray(bool on);

    // Another named value of the settings table (the window's place, for one):
    // `fallback` before Open, when none is stored, or when the file cannot say.
    QString Setting(const QString& name, const QString& fallback = {});
    // Raises telvora::Error when the file refuses it; nothing before Open.
    void SetSetting(const QString& name, const QString& value);

signals:
    // The chat's summary changed (a message, or it was read).
    void changed(const QString& chatID);

private:
    std::optional<TLocalState> m_state;
    QHash<QString, TChatSummary> m_cache;
    // The chats with a stored message, read once: a chat without one needs no
    // question to the file (a server's list of 10,000 new chats asked 20,000).
    std::optional<QSet<QString>> m_withHistory;
    QString m_shown;
    // The switch as last read or written: asked for every received message.
    std::optional<bool> m_notifications;
    std::optional<bool> m_keepInTray;
};
