#pragma once

#include "core/MemTable.h"
#include "store/KnownLists.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>

namespace telvora::route {
struct Info;
struct ChatList;
} // namespace telvora::route

// The infos and the chats the servers offered, as the two in-memory tables the
// info list and the chat list show. With a store (TKnownLists) each account's
// last received lists are also kept in the file, and a start fills the tables
// from there, so they show what was known while no server answers; the chats
// that only the history knows are listed too.
class TReceivedLists {
public:
    TReceivedLists();

    // Rows keyed by the info's id and the receiving account's `MqttStr`.
    TMemTable Infos;
    // Rows keyed by the chat id (topic ":" account id).
    TMemTable Chats;

    // Where received lists are kept; null (the default): nowhere. The store must outlive this object.
    void SetStore(TKnownLists* store) { m_store = store; }
    // Lines for the log (a list that could not be kept); a list changed for the account.
    std::function<void(const QString& line)> Log;
    std::function<void(const QString& accountID)> Changed;

    // An info received by the account whose `MqttStr` is `mqttStr`: its row is
    // replaced or added, and kept: the infos of a stretch go into the store
    // together, KeepInfosMs after the first (a burst is one transaction, not
    // one per info); a store that fails is logged.
    void FileInfo(const QString& accountID, const QString& mqttStr, const telvora::route::Info& info);
    static constexpr int KeepInfosMs = 1000;
    // Writes the infos waiting for the store now (shutdown; tests).
    void KeepInfosNow();
    // A chat list: its chats are updated where they stand or added, none is
    // removed from the table; the kept list is replaced by it whole. Raises the
    // store's error once the rows are shown.
    void FileChats(const QString& accountID, const QString& mqttStr, const telvora::route::ChatList& list);

    // One stored account: its id and its `MqttStr` now.
    struct AccountKey {
        QString Id;
        QString MqttStr;
    };
    // Fills the tables from the store with what these accounts last received,
    // then lists each chat of theirs the history holds that no list named
    // (titled by its topic). Raises the store's error.
    void LoadKnown(const QList<AccountKey>& accounts);
    // The account's rows leave the tables and the store (a store that fails is logged).
    void Forget(const QString& accountID, const QString& mqttStr);

    // When the account's infos or chat list last came (kept or received now); invalid: never.
    QDateTime InfosUpdated(const QString& accountID) const { return m_infosUpdated.value(accountID); }
    QDateTime ChatsUpdated(const QString& accountID) const { return m_chatsUpdated.value(accountID); }

    // The topic part of a chat id ("topic:account id"); the id itself when it has no account part.
    static QString TopicOf(const QString& chatID);

private:
    void putInfo(const QString& mqttStr, const QString& id, const QString& text, const QString& caption);
    void putChat(const QString& accountID, const QString& mqttStr, const QString& chatID, const QString& topic,
                 const QString& name, const QString& description);
    void changed(const QString& accountID);

    TKnownLists* m_store = nullptr;
    QList<TKnownLists::InfoAt> m_unkept;
    // The time infos are filed at, read again at most once a second.
    QDateTime m_now;
    QElapsedTimer m_clock;
    QTimer m_keep;
    QHash<QString, QDateTime> m_infosUpdated;
    QHash<QString, QDateTime> m_chatsUpdated;
};
