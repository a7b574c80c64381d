#pragma once

#include "support/MosquittoBroker.h"

#include "BackendLink.h"
#include "Payloads.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace telvora::test {

// A local Telvora server for end-to-end tests: Debian's mosquitto with the
// route plugin on a free 127.0.0.1 port, and a backend connection that the
// test drives itself. Clients connect with any user name and no password and
// need no subscription: what the test sends to a client id reaches that
// connection only. Everything is stopped when the object goes away.
class TelvoraServer {
public:
    // One message a client published, with the client id the broker saw.
    struct Published {
        QString clientId;
        QString topic;
        QByteArray payload;
    };

    TelvoraServer();
    ~TelvoraServer();
    TelvoraServer(const TelvoraServer&) = delete;
    TelvoraServer& operator=(const TelvoraServer&) = delete;

    // Starts the broker and connects the test's backend; false with errorString().
    bool start();
    void stop();
    // Restarts the broker on the same port and reconnects the backend
    // (connected clients see the connection drop).
    bool restart();

    QString host() const { return m_broker.host(); }
    quint16 port() const { return m_broker.port(); }
    QString errorString() const { return m_error; }
    MosquittoBroker& broker() { return m_broker; }

    // Credentials of the backend account, to connect a backend of one's own
    // (for instance the demo backend) beside the test's.
    server::BackendSettings backendSettings(const QString& clientIdSuffix) const;

    // Sending to one client id, as the Telvora service does.
    bool sendTo(const QString& clientId, const QString& topic, const QByteArray& payload, int qos = 1);
    bool sendInfo(const QString& clientId, const QString& id, const QString& caption, const QString& info);
    bool sendChatList(const QString& clientId, const QList<server::ChatEntry>& chats);
    // On the chat's topic, which contains "telvora/client/chat/".
    bool sendChatMessage(const QString& clientId, const server::ChatMessage& message);

    // Everything clients have published so far, oldest first.
    QList<Published> published() const { return m_published; }
    void clearPublished() { m_published.clear(); }
    // Waits (bounded, processing events) for a publication that matches.
    std::optional<Published> waitForPublished(const std::function<bool(const Published&)>& match, int timeoutMs = 5000);
    // The registration payload of this client id, waiting for it when needed.
    std::optional<QByteArray> waitForRegistration(const QString& clientId, int timeoutMs = 5000);

private:
    bool connectBackend();

    MosquittoBroker m_broker;
    QString m_passwordFile;
    QString m_password;
    std::unique_ptr<server::BackendLink> m_backend;
    QList<Published> m_published;
    QString m_error;
};

} // namespace telvora::test
