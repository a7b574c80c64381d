/*
 * Connects the backend to the broker through libmosquitto and passes messages both ways. open
 * builds the client, registers the three static callbacks with this object as their user data,
 * connects and starts the library's network thread. It then blocks on m_changed until onSubscribe
 * marks the link ready, a callback records an error through fail, or the timeout passes. The
 * callbacks run on the network thread, so m_error is guarded by m_mutex and readiness is atomic,
 * and inbound messages are handed to the object's own thread by a queued call. route publishes
 * only while ready, and close stops the thread before the client is destroyed.
 */
#include "BackendLink.h"

#include "RouteTopics.h"

#include <QMetaObject>

#include <mosquitto.h>

#include <chrono>

namespace telvora::server {

namespace {

constexpr int kKeepAliveSeconds = 30;

// mosquitto_lib_init runs once per process, however many links are built.
void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString inboundFilter()
{
    return QString::fromUtf8(kInboundPrefix.data(), kInboundPrefix.size()) + QLatin1Char('#');
}

} // namespace

BackendLink::BackendLink(BackendSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    initLibraryOnce();
}

BackendLink::~BackendLink()
{
    close();
}

QString BackendLink::errorString() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

// The condition is notified after the lock is released; open's wait predicate ends as soon as
// m_error is not empty.
void BackendLink::fail(const QString& error)
{
    {
        std::lock_guard lock(m_mutex);
        m_error = error;
    }
    m_changed.notify_all();
}

bool BackendLink::open(int timeoutMs)
{
    // Closing first releases any client from an earlier open, and clearing the error keeps a stale
    // message from ending the wait at once.
    close();
    {
        std::lock_guard lock(m_mutex);
        m_error.clear();
    }
    // The clean-session flag is true, and this object is the user data that the static callbacks
    // cast back.
    m_mosq = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        fail(QStringLiteral("cannot create the MQTT client"));
        return false;
    }
    mosquitto_username_pw_set(m_mosq, m_settings.user.toUtf8().constData(), m_settings.password.toUtf8().constData());
    mosquitto_connect_callback_set(m_mosq, &BackendLink::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &BackendLink::onSubscribe);
    mosquitto_message_callback_set(m_mosq, &BackendLink::onMessage);

    int rc = mosquitto_connect(m_mosq, m_settings.host.toUtf8().constData(), m_settings.port, kKeepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_start(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail(QStringLiteral("cannot connect to %1:%2: %3")
                 .arg(m_settings.host)
                 .arg(m_settings.port)
                 .arg(QString::fromUtf8(mosquitto_strerror(rc))));
        close();
        return false;
    }
    m_loopRunning = true;

    std::unique_lock lock(m_mutex);
    // The predicate is checked under m_mutex, which onSubscribe and fail also take, so a wakeup
    // sent before the wait begins is not lost.
    const bool done = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [this] { return m_ready || !m_error.isEmpty(); });
    if (!done)
        m_error = QStringLiteral("no answer from %1:%2 within %3 ms").arg(m_settings.host).arg(m_settings.port).arg(timeoutMs);
    const bool ok = m_ready;
    // The lock is released before close, because close waits for the network thread to end and
    // that thread's callbacks take m_mutex.
    lock.unlock();
    if (!ok)
        close();
    return ok;
}

void BackendLink::close()
{
    // Readiness is dropped first, so route refuses at once.
    m_ready = false;
    if (!m_mosq)
        return;
    if (m_loopRunning) {
        // Without force, mosquitto_loop_stop waits for the loop thread to end, which happens only
        // after a disconnect, so the disconnect comes first.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        m_loopRunning = false;
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}

bool BackendLink::route(const QString& clientId, const QString& topic, const QByteArray& payload, int qos)
{
    if (!m_mosq || !m_ready)
        return false;
    // Example: client id c1 and topic a/b give the route prefix followed by c1/a/b.
    const QByteArray routeTopic = QByteArray(kRoutePrefix.data(), kRoutePrefix.size()) + clientId.toUtf8() + '/' + topic.toUtf8();
    return mosquitto_publish(m_mosq, nullptr, routeTopic.constData(), payload.size(), payload.constData(), qos, false)
        == MOSQ_ERR_SUCCESS;
}

void BackendLink::onConnect(mosquitto* mosq, void* self, int rc)
{
    auto* link = static_cast<BackendLink*>(self);
    if (rc != 0) {
        link->fail(QStringLiteral("refused by the broker: %1").arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        // Stop the loop's reconnecting: the answer would not change.
        mosquitto_disconnect(mosq);
        return;
    }
    // A clean session forgets the subscription, so it is made on every connect.
    const int sub = mosquitto_subscribe(mosq, nullptr, inboundFilter().toUtf8().constData(), 1);
    // A failed subscribe call is reported here; a subscription the broker refuses is caught in
    // onSubscribe.
    if (sub != MOSQ_ERR_SUCCESS)
        link->fail(QStringLiteral("cannot subscribe: %1").arg(QString::fromUtf8(mosquitto_strerror(sub))));
}

void BackendLink::onSubscribe(mosquitto*, void* self, int, int count, const int* granted)
{
    auto* link = static_cast<BackendLink*>(self);
    // Granted values above 2 are MQTT's refusal code, and a reply without entries counts as
    // refused too.
    if (count < 1 || granted[0] > 2) {
        link->fail(QStringLiteral("the broker refused the subscription to %1").arg(inboundFilter()));
        return;
    }
    {
        std::lock_guard lock(link->m_mutex);
        link->m_ready = true;
    }
    link->m_changed.notify_all();
}

void BackendLink::onMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* link = static_cast<BackendLink*>(self);
    const QByteArray topic(msg->topic);
    const QByteArray prefix(kInboundPrefix.data(), kInboundPrefix.size());
    if (!topic.startsWith(prefix))
        return;
    // Example: the prefix followed by "c1/telvora/register" gives client id c1 and topic
    // telvora/register; a topic with no slash after the prefix, or an empty id, is dropped.
    const QByteArray rest = topic.mid(prefix.size());
    const qsizetype slash = rest.indexOf('/');
    if (slash <= 0)
        return;
    const QString clientId = QString::fromUtf8(rest.left(slash));
    const QString clientTopic = QString::fromUtf8(rest.mid(slash + 1));
    // The payload is copied because the message belongs to the library, while the handler runs
    // later on the owner's thread.
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    QMetaObject::invokeMethod(
        link,
        [link, clientId, clientTopic, payload] {
            if (link->OnInbound)
                link->OnInbound(*link, clientId, clientTopic, payload);
        },
        Qt::QueuedConnection);
}

} // namespace telvora::server
