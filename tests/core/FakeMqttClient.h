#pragma once

#include "core/IMqttClient.h"

#include <QList>
#include <QPointer>
#include <QStringList>

#include <utility>

// An MQTT client that records what the core asks of it and lets a test raise
// its events, so routing, registration and chats run without a network.
class FakeMqttClient : public telvora::IMqttClient {
    Q_OBJECT
public:
    struct Published {
        QString topic;
        QByteArray message;
        TMQTTQOSType qos;
        bool retain;
    };

    using IMqttClient::IMqttClient;

    QString Host() const override { return m_host; }
    void SetHost(const QString& host) override { m_host = host; }
    int Port() const override { return m_port; }
    void SetPort(int port) override { m_port = port; }
    QString Username() const override { return m_user; }
    void SetUsername(const QString& u) override { m_user = u; }
    QString ClientID() const override { return m_id; }
    void SetClientID(const QString& id) override { m_id = id; }
    void SetClean(bool clean) override { m_clean = clean; }
    bool Clean() const { return m_clean; }
    void SetTls(const telvora::TlsOptions& options) override { tls = options; }
    bool Secured() const override { return tls.enabled; }

    void Activate(bool Enable) override
    {
        if (Enable == m_enabled)
            return;
        m_enabled = Enable;
        activations.append(Enable);
        if (!Enable && m_online) {
            m_online = false;
            if (OnOffline)
                OnOffline(*this, true);
        }
    }
    bool Enabled() const override { return m_enabled; }
    bool Online() const override { return m_online; }
    void Publish(const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) override { published.append({t, m, q, r}); }
    TLinkState LinkState() const override { return m_waiting && m_enabled && !m_online ? TLinkState::Waiting : IMqttClient::LinkState(); }
    QString LastError() const override { return m_error; }
    int NextAttemptIn() const override { return LinkState() == TLinkState::Waiting ? m_nextAttempt : -1; }
    void ReconnectNow() override
    {
        ++reconnects;
        m_waiting = false;
        if (OnStateChange)
            OnStateChange(*this);
    }
    // Ids count up from 1 per client; `refuseIds` makes the client refuse instead.
    quint16 PublishID(const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) override
    {
        if (refuseIds)
            return 0;
        published.append({t, m, q, r});
        publishedIds.append(++m_lastId);
        return m_lastId;
    }

    // Test side: act as the server would.
    void goOnline()
    {
        m_online = true;
        m_waiting = false;
        m_error.clear();
        if (OnOnline)
            OnOnline(*this);
    }
    // The server leaves (not graceful): what a lost connection reports.
    void goOffline()
    {
        if (!std::exchange(m_online, false))
            return;
        if (OnOffline)
            OnOffline(*this, false);
    }
    void acknowledge(quint16 id)
    {
        if (OnAcknowledged)
            OnAcknowledged(*this, id);
    }
    // Retries of `id` ran out; returns whether the handler let the connection close.
    bool failPublish(quint16 id)
    {
        bool close = true;
        if (OnPublishFailed)
            OnPublishFailed(*this, id, close);
        return close;
    }
    // A payload is delivered as its bytes; a text payload as its UTF-8.
    void deliver(const QString& topic, const QByteArray& payload, TMQTTQOSType qos = qtAT_MOST_ONCE)
    {
        if (OnMsg)
            OnMsg(*this, topic, payload, qos, false);
    }
    void deliver(const QString& topic, const QString& payload, TMQTTQOSType qos = qtAT_MOST_ONCE)
    {
        deliver(topic, payload.toUtf8(), qos);
    }

    // An attempt or connection ended with `error`; the next attempt is `nextMs` away.
    void fail(const QString& error, int nextMs = 10000)
    {
        const bool wasOnline = std::exchange(m_online, false);
        m_waiting = true;
        m_error = error;
        m_nextAttempt = nextMs;
        if (wasOnline && OnOffline)
            OnOffline(*this, false);
        if (OnStateChange)
            OnStateChange(*this);
    }

    // As a client in deferred mode: the message goes to OnDeferredMsg when it
    // is set (else to OnMsg, acknowledged at once), and its acknowledgement,
    // when it comes, is recorded under `tag`.
    void deliverDeferred(const QString& topic, const QString& payload, const QString& tag,
                         TMQTTQOSType qos = qtAT_LEAST_ONCE)
    {
        deliverDeferred(topic, payload.toUtf8(), tag, qos);
    }
    void deliverDeferred(const QString& topic, const QByteArray& payload, const QString& tag,
                         TMQTTQOSType qos = qtAT_LEAST_ONCE)
    {
        if (!OnDeferredMsg) {
            acked.append(tag);
            deliver(topic, payload, qos);
            return;
        }
        QPointer<FakeMqttClient> self(this);
        OnDeferredMsg(*this, topic, payload, qos, false, [self, tag] {
            if (self)
                self->acked.append(tag);
        });
    }
    void SetReading(bool reading) override { this->reading = reading; }

    QList<bool> activations;
    int reconnects = 0;
    QStringList acked; // tags of deliverDeferred, in the order acknowledged
    bool reading = true;
    QList<Published> published;
    telvora::TlsOptions tls;
    QList<quint16> publishedIds; // of the PublishID calls, in order
    bool refuseIds = false;

private:
    QString m_host, m_user, m_id;
    int m_port = 1883;
    bool m_clean = false;
    bool m_enabled = false;
    bool m_online = false;
    bool m_waiting = false;
    QString m_error;
    int m_nextAttempt = -1;
    quint16 m_lastId = 0;
};
