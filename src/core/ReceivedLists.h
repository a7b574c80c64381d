#pragma once

#include "core/MemTable.h"

namespace telvora::route {
struct Info;
struct ChatList;
} // namespace telvora::route

// The infos and the chats the servers offered during this run, as the two
// in-memory tables the info list and the chat list show. Nothing here is
// stored: both start empty at every start.
class TReceivedLists {
public:
    TReceivedLists();

    // Rows keyed by the info's id and the receiving account's `MqttStr`.
    TMemTable Infos;
    // Rows keyed by the chat id (topic ":" account id).
    TMemTable Chats;

    // An info received by the account whose `MqttStr` is `mqttStr`: its row is
    // replaced or added.
    void FileInfo(const QString& mqttStr, const telvora::route::Info& info);
    // A chat list: its chats are updated where they stand or added; none is removed.
    void FileChats(const QString& accountID, const QString& mqttStr, const telvora::route::ChatList& list);
};
