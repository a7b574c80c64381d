#pragma once

#include "store/SqlGateway.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

// The infos and the chat list each account last received, kept so that a start
// without a connection shows what was known (`known_infos`, `known_chats` and
// `known_lists`, tables of their own created with IF NOT EXISTS). What a server
// sent is kept as the plain text it was; every value is bound. A received chat
// list replaces the account's stored one whole, in one transaction; an info
// replaces the stored info of the same id. Failures raise telvora::Error with
// SQLite's result code.
class TKnownLists {
public:
    struct Info {
        QString InfoId;
        QString Text;
        QString Caption;
    };
    struct Chat {
        QString ChatId;
        QString Topic;
        QString Name;
        QString Description;
    };
    // One account's stored lists, in the order they were received.
    struct Account {
        QString AccountId;
        QString MqttStr; // the account's " host:port(user) " as it was when the lists came
        QDateTime InfosUpdated; // invalid: no info received yet
        QDateTime ChatsUpdated; // invalid: no chat list received yet
        QList<Info> Infos;
        QList<Chat> Chats;
    };

    explicit TKnownLists(const telvora::SqlGateway& gateway);

    // Creates the tables when needed.
    void Open();
    bool IsOpen() const { return m_open; }

    // An info as an account received it, for PutInfos.
    struct InfoAt {
        QString AccountId;
        QString MqttStr;
        Info Kept;
        QDateTime When;
    };
    void PutInfo(const QString& accountId, const QString& mqttStr, const Info& info, const QDateTime& when);
    // Many infos, in their order, in one transaction.
    void PutInfos(const QList<InfoAt>& infos);
    void ReplaceChats(const QString& accountId, const QString& mqttStr, const QList<Chat>& chats,
                      const QDateTime& when);
    // Forgets what the account received.
    void RemoveAccount(const QString& accountId);
    // Every account with stored lists.
    QList<Account> LoadAll();
    // Every chat id the history holds a message of.
    QSet<QString> HistoryChats();

private:
    void touch(const QString& accountId, const QString& mqttStr, const char* column, const QDateTime& when);

    telvora::SqlGateway m_gateway;
    bool m_open = false;
};
