#include "core/OutboxSender.h"

#include "base/Error.h"

TOutboxSender::TOutboxSender(TOutbox& outbox, TChatHistory& history, TClientLookup clients, TLog log,
                             QObject* parent)
    : QObject(parent)
    , m_outbox(outbox)
    , m_history(history)
    , m_clients(std::move(clients))
    , m_log(std::move(log))
{
    m_removalTimer.setSingleShot(true);
    m_removalTimer.setInterval(RemovalDelayMs);
    connect(&m_removalTimer, &QTimer::timeout, this, [this] { Flush(); });
}

TOutboxSender::~TOutboxSender()
{
    // Flush reports its own failures; nothing may leave a destructor.
    Flush();
}

void TOutboxSender::Load()
{
    for (TOutboxEntry& stored : m_outbox.All()) {
        Entry entry{stored.AccountId, stored.ChatId, stored.Topic, std::move(stored.Payload),
                    stored.Failed ? TDelivery::Failed : TDelivery::Queued, stored.Attempts};
        add(stored.HistoryId, std::move(entry));
    }
}

void TOutboxSender::add(qint64 rowId, Entry entry)
{
    if (entry.State == TDelivery::Queued)
        m_accounts[entry.AccountId].Queued.insert(rowId);
    const QString chatId = entry.ChatId;
    m_entries.insert_or_assign(rowId, std::move(entry));
    if (++m_perChat[chatId] == 1)
        emit undeliveredChanged(chatId, true);
}

void TOutboxSender::forget(qint64 rowId)
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end())
        return;
    const QString chatId = it->second.ChatId;
    m_entries.erase(it);
    emit stateChanged(chatId, rowId, TDelivery::Delivered);
    if (--m_perChat[chatId] <= 0) {
        m_perChat.remove(chatId);
        emit undeliveredChanged(chatId, false);
    }
}

void TOutboxSender::setState(qint64 rowId, Entry& entry, TDelivery state)
{
    if (entry.State == state)
        return;
    entry.State = state;
    emit stateChanged(entry.ChatId, rowId, state);
}

THistoryRow TOutboxSender::Store(const QString& accountId, const QString& chatId, const QString& text,
                                 const QString& guid, const QString& userName, const QString& topic,
                                 const QByteArray& payload)
{
    THistoryRow row{0, QDateTime::currentDateTime(), userName, text, true};
    {
        // The user's message commits on its own: whatever fails, neither the
        // row nor its entry stays behind.
        TChatHistory::Transaction transaction(m_history);
        row.Id = m_history.Append(chatId, text, true, guid, userName, row.DateTime.toDateTime());
        TOutboxEntry stored;
        stored.HistoryId = row.Id;
        stored.AccountId = accountId;
        stored.ChatId = chatId;
        stored.Topic = topic;
        stored.Payload = payload;
        stored.Created = row.DateTime.toDateTime();
        m_outbox.Add(stored);
        transaction.Commit();
    }
    add(row.Id, Entry{accountId, chatId, topic, payload, TDelivery::Queued, 0});
    return row;
}

void TOutboxSender::pump(const QString& accountId)
{
    const auto found = m_accounts.find(accountId);
    if (found == m_accounts.end() || !found->Online)
        return;
    telvora::IMqttClient* client = m_clients ? m_clients(accountId) : nullptr;
    if (!client || !client->Online())
        return;
    for (;;) {
        Account& account = m_accounts[accountId];
        if (!account.Online || account.Queued.empty() || account.InFlight.size() >= SliceSize
            || (!account.InFlight.isEmpty() && account.InFlightBytes >= SliceBytes))
            return;
        const qint64 rowId = *account.Queued.begin();
        account.Queued.erase(account.Queued.begin());
        const auto it = m_entries.find(rowId);
        if (it == m_entries.end())
            continue;
        // Copies: a publish may end the connection, and the offline handler
        // runs inside this call and changes the entries.
        const QString topic = it->second.Topic;
        const QByteArray payload = it->second.Payload;
        const quint16 id = client->PublishID(topic, payload, qtAT_LEAST_ONCE, false);
        Account& now = m_accounts[accountId];
        const auto entry = m_entries.find(rowId);
        if (entry == m_entries.end())
            continue;
        if (!now.Online) {
            now.Queued.insert(rowId);
            return;
        }
        ++entry->second.Attempts;
        if (id == 0) {
            if (!now.InFlight.isEmpty()) {
                // Every message id is taken: wait for acknowledgements to free some.
                now.Queued.insert(rowId);
                return;
            }
            // Refused with nothing of ours in flight: it would never go out.
            setState(rowId, entry->second, TDelivery::Failed);
            try {
                m_outbox.SetFailed(rowId, true, entry->second.Attempts, QDateTime::currentDateTime());
            } catch (const telvora::Error& e) {
                m_log(QStringLiteral("Outbox not updated: ") + e.message());
            }
            continue;
        }
        now.InFlight.insert(id, rowId);
        now.InFlightBytes += payload.size();
        setState(rowId, entry->second, TDelivery::Sent);
    }
}

void TOutboxSender::requeueFailed(const QString& accountId)
{
    Account& account = m_accounts[accountId];
    for (auto& [rowId, entry] : m_entries) {
        if (entry.AccountId == accountId && entry.State == TDelivery::Failed) {
            account.Queued.insert(rowId);
            setState(rowId, entry, TDelivery::Queued);
        }
    }
}

void TOutboxSender::AccountOnline(const QString& accountId)
{
    m_accounts[accountId].Online = true;
    requeueFailed(accountId);
    pump(accountId);
}

void TOutboxSender::AccountOffline(const QString& accountId)
{
    const auto found = m_accounts.find(accountId);
    if (found == m_accounts.end())
        return;
    Account& account = *found;
    account.Online = false;
    const QHash<quint16, qint64> inFlight = std::exchange(account.InFlight, {});
    account.InFlightBytes = 0;
    for (const qint64 rowId : inFlight) {
        const auto it = m_entries.find(rowId);
        if (it == m_entries.end())
            continue;
        m_accounts[accountId].Queued.insert(rowId);
        setState(rowId, it->second, TDelivery::Queued);
    }
}

void TOutboxSender::Acknowledged(const QString& accountId, quint16 messageId)
{
    const auto found = m_accounts.find(accountId);
    if (found == m_accounts.end() || !found->InFlight.contains(messageId))
        return; // the registration, or an id from before a reconnect
    const qint64 rowId = found->InFlight.take(messageId);
    const auto it = m_entries.find(rowId);
    if (it != m_entries.end())
        found->InFlightBytes = qMax<qint64>(0, found->InFlightBytes - it->second.Payload.size());
    forget(rowId);
    m_removals.append(rowId);
    if (!m_removalTimer.isActive())
        m_removalTimer.start();
    pump(accountId);
}

void TOutboxSender::PublishFailed(const QString& accountId, quint16 messageId, bool& CloseClient)
{
    const auto found = m_accounts.find(accountId);
    if (found == m_accounts.end() || !found->InFlight.contains(messageId))
        return;
    // Ours: keep the connection, so the failure stays visible until the user
    // sends the message again instead of being re-queued by the reconnect.
    CloseClient = false;
    const qint64 rowId = found->InFlight.take(messageId);
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end())
        return;
    found->InFlightBytes = qMax<qint64>(0, found->InFlightBytes - it->second.Payload.size());
    setState(rowId, it->second, TDelivery::Failed);
    try {
        m_outbox.SetFailed(rowId, true, it->second.Attempts, QDateTime::currentDateTime());
    } catch (const telvora::Error& e) {
        m_log(QStringLiteral("Outbox not updated: ") + e.message());
    }
    pump(accountId);
}

bool TOutboxSender::Retry(qint64 rowId)
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end() || it->second.State != TDelivery::Failed)
        return false;
    const QString accountId = it->second.AccountId;
    try {
        m_outbox.SetFailed(rowId, false, it->second.Attempts, QDateTime::currentDateTime());
    } catch (const telvora::Error& e) {
        // Queued in memory all the same; the next start shows it failed again.
        m_log(QStringLiteral("Outbox not updated: ") + e.message());
    }
    m_accounts[accountId].Queued.insert(rowId);
    setState(rowId, it->second, TDelivery::Queued);
    pump(accountId);
    return true;
}

void TOutboxSender::RemoveAccount(const QString& accountId)
{
    m_outbox.RemoveAccount(accountId);
    QList<qint64> rows;
    for (const auto& [rowId, entry] : m_entries)
        if (entry.AccountId == accountId)
            rows.append(rowId);
    m_accounts.remove(accountId);
    for (const qint64 rowId : rows)
        forget(rowId);
}

void TOutboxSender::Flush()
{
    m_removalTimer.stop();
    if (m_removals.isEmpty())
        return;
    try {
        TChatHistory::Transaction transaction(m_history);
        for (const qint64 rowId : std::as_const(m_removals))
            m_outbox.Remove(rowId);
        transaction.Commit();
        m_removals.clear();
    } catch (const telvora::Error& e) {
        // Delivered all the same; kept for the next try. Should the program end
        // first, the next start sends them again and receivers drop the copies.
        m_log(QStringLiteral("Outbox not updated: ") + e.message());
        m_removalTimer.start();
    }
}

TDelivery TOutboxSender::State(qint64 rowId) const
{
    const auto it = m_entries.find(rowId);
    return it == m_entries.end() ? TDelivery::Delivered : it->second.State;
}

int TOutboxSender::UnsentCount(const QString& accountId) const
{
    int count = 0;
    for (const auto& [rowId, entry] : m_entries)
        if (entry.AccountId == accountId)
            ++count;
    return count;
}
