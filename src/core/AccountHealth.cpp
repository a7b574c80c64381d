/*
 * Keeps a user-facing connection state for each account, keyed by the lower-cased account id, with
 * the id as first given kept alongside for signals and listings. Update maps the client's link
 * state to a phase and its details, and emits changed when an account is first seen or its state
 * differs. Forget drops an account and emits changed once more.
 */
#include "core/AccountHealth.h"

#include "core/IMqttClient.h"

#include <QRegularExpression>

TAccountHealth::TState TAccountHealth::Update(const QString& accountId, const telvora::IMqttClient& client,
                                              const QDateTime& now)
{
    using Link = telvora::IMqttClient::TLinkState;
    const QString k = key(accountId);
    // An unknown account yields a default state, whose phase is Off.
    const TState before = m_states.value(k);
    TState next;
    switch (client.LinkState()) {
    case Link::Off:
        next.Phase = TPhase::Off;
        next.Reason = Readable(client.LastError());
        break;
    case Link::Connecting:
        next.Phase = TPhase::Connecting;
        break;
    case Link::Online:
        next.Phase = TPhase::Online;
        // Still the same connection when it was online before: keep its moment.
        next.Since = m_states.contains(k) && before.Phase == TPhase::Online ? before.Since : now;
        next.Secure = client.Secured();
        break;
    case Link::Waiting: {
        next.Phase = TPhase::Offline;
        next.Reason = Readable(client.LastError());
        const int in = client.NextAttemptIn();
        // A negative delay leaves NextTry null, meaning no attempt is planned.
        if (in >= 0)
            next.NextTry = now.addMSecs(in);
        break;
    }
    }
    const bool known = m_states.contains(k);
    m_states.insert(k, next);
    if (!known)
        m_ids.insert(k, accountId);
    // The signal carries the id as first given, not the key; an account seen as "Acc" and later
    // "acc" is still reported as "Acc".
    if (!known || !(before == next))
        emit changed(m_ids.value(k));
    return before;
}

void TAccountHealth::Forget(const QString& accountId)
{
    const QString k = key(accountId);
    // Forgetting an unknown account emits nothing.
    if (!m_states.remove(k))
        return;
    const QString id = m_ids.take(k);
    emit changed(id);
}

TAccountHealth::TState TAccountHealth::State(const QString& accountId) const
{
    return m_states.value(key(accountId));
}

QStringList TAccountHealth::Accounts() const
{
    return m_ids.values();
}

int TAccountHealth::OfflineCount() const
{
    int n = 0;
    for (const TState& s : m_states)
        n += s.Phase != TPhase::Online;
    return n;
}

QString TAccountHealth::Readable(const QString& error)
{
    // For example, "[Link.Open] : timed out" becomes "timed out". Text without that exact prefix
    // is only trimmed.
    static const QRegularExpression prefix(QStringLiteral(R"(^\[[A-Za-z0-9_.]+\] : )"));
    return QString(error).remove(prefix).trimmed();
}
