#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace telvora {
class IMqttClient;
}

// The connection state of every account that has a client, as the user sees
// it: connecting, online since a moment, offline with the reason and the next
// attempt, or switched off. The core updates it from its clients' events; the
// window watches `changed`. Account ids are compared without regard to case,
// as in the client registry.
class TAccountHealth : public QObject {
    Q_OBJECT
public:
    enum class TPhase { Connecting, Online, Offline, Off };
    struct TState {
        TPhase Phase = TPhase::Off;
        // Online: since when.
        QDateTime Since;
        // Offline or off: why, in the link's, the server's or the protocol's words; may be empty.
        QString Reason;
        // Offline: when the next attempt starts; null when none is planned.
        QDateTime NextTry;
        // Online over TLS.
        bool Secure = false;

        bool operator==(const TState&) const = default;
    };

    using QObject::QObject;

    // Reads the client's state for the account; raises `changed` when it differs
    // from the one known. Returns the state before. Times are the clock's.
    TState Update(const QString& accountId, const telvora::IMqttClient& client) { return Update(accountId, client, Now()); }
    TState Update(const QString& accountId, const telvora::IMqttClient& client, const QDateTime& now);
    // Where "now" comes from; empty: the system's clock. Tests drive it.
    void SetClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    QDateTime Now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    // The account no longer has a client.
    void Forget(const QString& accountId);

    // The state of an account; switched off when it has no client.
    TState State(const QString& accountId) const;
    QStringList Accounts() const;
    int Count() const { return int(m_states.size()); }
    // Accounts that are not online.
    int OfflineCount() const;

    // A link error without the link's "[Class.Operation] : " prefix, which
    // tells a user nothing.
    static QString Readable(const QString& error);

signals:
    void changed(const QString& accountId);

private:
    static QString key(const QString& accountId) { return accountId.toLower(); }

    std::function<QDateTime()> m_clock;
    QHash<QString, TState> m_states;
    QHash<QString, QString> m_ids; // key -> the id as first given
};
