#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <variant>

// What one received message means to the program, decided from the receiving
// account, the topic and the payload alone: no database, no signals, no widgets.
namespace telvora::route {

// An info for the info list: `id`, `info`, `caption`.
struct Info {
    QString Id;
    QString Text;
    QString Caption;
};

// One chat of a chat list.
struct ChatEntry {
    QString Topic;
    QString Name;
    QString Description;
    QString ChatID; // topic ":" account id
};

// The account's list of chats; every element was checked before any is filed.
struct ChatList {
    QList<ChatEntry> Chats;
};

// A message of a chat; ChatID is the payload's topic ":" account id.
struct ChatMessage {
    QString ChatID;
    QString Text;
    QString UserName; // "unknown" when the payload names no sender
    QString Guid;
};

// A topic this program files nothing for.
struct NotOurs {};

// A topic the program files, with a payload it cannot; Reason says what is wrong.
struct PayloadError {
    QString Reason;
};

using Result = std::variant<NotOurs, Info, ChatList, ChatMessage, PayloadError>;

// Decides what a message received by the account `accountID` is, from the
// payload's bytes as received: one that is not strictly UTF-8 is refused.
Result Route(const QString& accountID, const QString& topic, const QByteArray& payload);

} // namespace telvora::route
