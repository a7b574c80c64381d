#pragma once

#include "Payloads.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

namespace telvora::server {

class BackendLink;

// A small stand-in for the Telvora service, on top of a BackendLink: a client
// that registers gets a few infos, the chat list and the recent messages of
// each chat; what a client writes into a chat goes to every registered client
// (its sender included, who knows it by its guid); two demo participants
// answer now and then so that one user alone sees a live conversation.
class DemoBackend : public QObject {
public:
    struct Timing {
        int answerDelayMs = 2000;
        int chatterIntervalMs = 25000; // 0: the participants speak only when spoken to
    };

    explicit DemoBackend(BackendLink& link, Timing timing, QObject* parent = nullptr);
    explicit DemoBackend(BackendLink& link, QObject* parent = nullptr)
        : DemoBackend(link, Timing{}, parent)
    {
    }

    const QList<ChatEntry>& chats() const { return m_chats; }
    QSet<QString> registered() const { return m_registered; }

    // One line per thing done, for the program's console.
    std::function<void(DemoBackend& Sender, const QString& line)> OnLog;

private:
    void handle(const QString& clientId, const QString& topic, const QByteArray& payload);
    void welcome(const QString& clientId);
    void relay(const QString& clientId, const QString& topic, const QByteArray& payload);
    void post(const ChatMessage& message);
    void answer(const ChatMessage& to);
    void chatter();
    void log(const QString& line);

    BackendLink& m_link;
    Timing m_timing;
    QList<ChatEntry> m_chats;
    QSet<QString> m_registered;
    QHash<QString, QList<ChatMessage>> m_history; // chat topic -> newest last
    QTimer m_chatter;
    int m_lines = 0;
};

} // namespace telvora::server
