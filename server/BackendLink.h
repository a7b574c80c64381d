#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

struct mosquitto;
struct mosquitto_message;

namespace telvora::server {

struct BackendSettings {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1883;
    QString user;
    QString password;
    // Must begin with the backend user name: the broker reserves such ids for it.
    QString clientId;
};

// The backend's MQTT connection to the local server: it receives what every
// client publishes, tagged with the client id that sent it, and sends messages
// to one client id through the broker plugin's route topic. libmosquitto runs
// its network loop on a thread of its own; events are raised on the thread that
// owns this object.
class BackendLink : public QObject {
public:
    explicit BackendLink(BackendSettings settings, QObject* parent = nullptr);
    ~BackendLink() override;
    BackendLink(const BackendLink&) = delete;
    BackendLink& operator=(const BackendLink&) = delete;

    // Connects and subscribes to the clients' messages; waits at most timeoutMs.
    bool open(int timeoutMs = 5000);
    void close();
    bool isOpen() const { return m_ready; }
    QString errorString() const;

    // Delivers topic/payload to the connection with this client id only; the
    // broker drops it when no such client is connected.
    bool route(const QString& clientId, const QString& topic, const QByteArray& payload, int qos = 1);

    // A client published payload on topic.
    std::function<void(BackendLink& Sender, const QString& clientId, const QString& topic, const QByteArray& payload)>
        OnInbound;

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
    void fail(const QString& error);

    BackendSettings m_settings;
    mosquitto* m_mosq = nullptr;
    bool m_loopRunning = false;
    std::atomic_bool m_ready{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QString m_error;
};

} // namespace telvora::server
