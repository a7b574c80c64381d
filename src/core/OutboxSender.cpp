#include "core/OutboxSender.h"

#include "base/Error.h"

namespace {

// Why a topic cannot be published to; texts for the language lookup.
constexpr const char* kTopicEmpty = "This chat cannot be written to: its topic is empty";
constexpr const char* kTopicHash = "This chat cannot be written to: its topic holds '#'";
constexpr const char* kTopicPlus = "This chat cannot be written to: its topic holds '+'";
constexpr const char* kTopicNul = "This chat cannot be written to: its topic holds a NUL character";
constexpr const char* kTopicControl = "This chat cannot be written to: its topic holds a control character";
constexpr const char* kTopicNotText = "This chat cannot be written to: its topic is not valid text";
constexpr const char* kTopicTooLong = "This chat cannot be written to: its topic is too long";

// What a broker refuses in a PUBLISH topic, closing the connection on it (as
// mosquitto does): a wildcard, NUL, a control character, a noncharacter.
const char* refusedCodePoint(char32_t code)
{
    if (code == 0)
        return kTopicNul;
    if (code == U'#')
        return kTopicHash;
    if (code == U'+')
        return kTopicPlus;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
        return kTopicControl;
    if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
        return kTopicNotText; // noncharacters
    return nullptr;
}

} // namespace

QString TOutboxSender::TopicFault(const QString& topic, const QString& accountId)
{
    const QString suffix = QLatin1Char('/') + accountId;
    if (topic.isEmpty() || topic == suffix)
        return QString::fromLatin1(kTopicEmpty);
    for (qsizetype i = 0; i < topic.size(); ++i) {
        const QChar c = topic.at(i);
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < topic.size() && topic.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, topic.at(++i));
        else if (c.isSurrogate())
            return QString::fromLatin1(kTopicNotText); // would go out as a replacement character, another topic
        if (const char* fault = refusedCodePoint(code))
            return QString::fromLatin1(fault);
    }
    // Three UTF-8 bytes at most per UTF-16 unit: only a long topic is encoded to count.
    if (topic.size() * 3 > 0xFFFF && topic.toUtf8().size() > 0xFFFF)
        return QString::fromLatin1(kTopicTooLong);
    return {};
}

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
    const QList<qint64> abandoned = m_outbox.Abandoned();
    m_abandoned = QSet<qint64>(abandoned.begin(), abandoned.end());
    for (TOutboxEntry& stored : m_outbox.All()) {
        Entry entry = newEntry(stored.AccountId, stored.ChatId, stored.Topic, std::move(stored.Payload));
        entry.State = stored.Failed ? TDelivery::Failed : TDelivery::Queued;
        entry.Attempts = stored.Attempts;
        // The kept reason first: a topic with a NUL or half a surrogate pair
        // does not read back as it was written.
        if (stored.Failed && !stored.Reason.isEmpty()) {
            entry.Failure = stored.Final ? Fault::Topic : Fault::Closed;
            entry.Reason = stored.Reason;
        } else if (const QString fault = TopicFault(entry.Topic, entry.AccountId); !fault.isEmpty()) {
            // An entry an earlier version queued may hold such a topic.
            entry.State = TDelivery::Failed;
            entry.Failure = Fault::Topic;
            entry.Reason = fault;
        }
        add(stored.HistoryId, std::move(entry));
    }
}

TOutboxSender::Entry TOutboxSender::newEntry(QString accountId, QString chatId, QString topic, QByteArray payload)
{
    Entry entry;
    entry.AccountId = std::move(accountId);
    entry.ChatId = std::move(chatId);
    entry.Topic = std::move(topic);
    entry.Payload = std::move(payload);
    return entry;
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

void TOutboxSender::forget(qint64 rowId, TDelivery now)
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end())
        return;
    const QString chatId = it->second.ChatId;
    m_entries.erase(it);
    emit stateChanged(chatId, rowId, now);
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
    // Stored all the same, so the user sees what was written and why it cannot go.
    const QString fault = TopicFault(topic, accountId);
    {
        // The user's message commits on its own: whatever fails, neither the
        // row nor its entry stays behind.
        telvora::Transaction transaction(m_history.Gateway());
        row.Id = m_history.Append(transaction, chatId, text, true, guid, userName, row.DateTime.toDateTime());
        TOutboxEntry stored;
        stored.HistoryId = row.Id;
        stored.AccountId = accountId;
        stored.ChatId = chatId;
        stored.Topic = topic;
        stored.Payload = payload;
        stored.Created = row.DateTime.toDateTime();
        stored.Failed = !fault.isEmpty();
        m_outbox.Add(transaction, stored);
        if (stored.Failed)
            m_outbox.SetReason(transaction, row.Id, fault, true);
        transaction.Commit();
    }
    Entry entry = newEntry(accountId, chatId, topic, payload);
    if (!fault.isEmpty()) {
        entry.State = TDelivery::Failed;
        entry.Failure = Fault::Topic;
        entry.Reason = fault;
        m_log(QStringLiteral("Message not sent: ") + fault);
    }
    add(row.Id, std::move(entry));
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
        if (it == m_entries.end() || it->second.State == TDelivery::Failed)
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
            fail(rowId, entry->second, Fault::Retries, {});
            continue;
        }
        entry->second.Sequence = ++m_sequence;
        now.InFlight.insert(id, rowId);
        now.InFlightBytes += payload.size();
        setState(rowId, entry->second, TDelivery::Sent);
    }
}

void TOutboxSender::fail(qint64 rowId, Entry& entry, Fault fault, const QString& reason)
{
    entry.Failure = fault;
    entry.Reason = reason;
    setState(rowId, entry, TDelivery::Failed);
    try {
        telvora::Transaction transaction(m_history.Gateway());
        m_outbox.SetFailed(transaction, rowId, true, entry.Attempts, QDateTime::currentDateTime());
        if (!reason.isEmpty())
            m_outbox.SetReason(transaction, rowId, reason);
        transaction.Commit();
    } catch (const telvora::Error& e) {
        m_log(QStringLiteral("Outbox not updated: ") + e.message());
    }
}

void TOutboxSender::requeueFailed(const QString& accountId)
{
    Account& account = m_accounts[accountId];
    for (auto& [rowId, entry] : m_entries) {
        // Only what a new connection may help: the others would end it again.
        if (entry.AccountId == accountId && entry.State == TDelivery::Failed && entry.Failure == Fault::Retries) {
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

void TOutboxSender::AccountOffline(const QString& accountId, bool lost)
{
    const auto found = m_accounts.find(accountId);
    if (found == m_accounts.end())
        return;
    Account& account = *found;
    account.Online = false;
    const QHash<quint16, qint64> inFlight = std::exchange(account.InFlight, {});
    account.InFlightBytes = 0;
    const quint64 lastAcknowledged = account.LastAcknowledged;
    // A server handles a connection's packets in order, so when it closes on a
    // message, that is the oldest one in flight, and nothing published after it
    // was acknowledged.
    qint64 suspect = 0;
    quint64 oldest = 0;
    if (lost) {
        for (const qint64 rowId : inFlight) {
            const auto it = m_entries.find(rowId);
            if (it != m_entries.end() && (suspect == 0 || it->second.Sequence < oldest)) {
                suspect = rowId;
                oldest = it->second.Sequence;
            }
        }
        if (oldest <= lastAcknowledged)
            suspect = 0;
    }
    for (const qint64 rowId : inFlight) {
        const auto it = m_entries.find(rowId);
        if (it == m_entries.end())
            continue;
        if (rowId == suspect && ++it->second.Closes >= CloseLimit) {
            m_log(QStringLiteral("Message not sent: ") + QString::fromLatin1(ClosedText));
            fail(rowId, it->second, Fault::Closed, QString::fromLatin1(ClosedText));
            continue;
        }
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
    if (it != m_entries.end()) {
        found->InFlightBytes = qMax<qint64>(0, found->InFlightBytes - it->second.Payload.size());
        // What went out before it got through too: a close later is not theirs.
        const quint64 sequence = it->second.Sequence;
        found->LastAcknowledged = qMax(found->LastAcknowledged, sequence);
        for (const qint64 earlier : std::as_const(found->InFlight))
            if (const auto e = m_entries.find(earlier); e != m_entries.end() && e->second.Sequence < sequence)
                e->second.Closes = 0;
    }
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
    fail(rowId, it->second, Fault::Retries, {});
    pump(accountId);
}

bool TOutboxSender::Retry(qint64 rowId)
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end() || it->second.State != TDelivery::Failed || it->second.Failure == Fault::Topic)
        return false;
    const QString accountId = it->second.AccountId;
    if (it->second.Failure == Fault::Closed) {
        // One more chance: a server that closes on it again fails it at once.
        it->second.Closes = CloseLimit - 1;
        it->second.Reason.clear();
    }
    it->second.Failure = Fault::Retries;
    try {
        telvora::Transaction transaction(m_history.Gateway());
        m_outbox.SetFailed(transaction, rowId, false, it->second.Attempts, QDateTime::currentDateTime());
        m_outbox.SetReason(transaction, rowId, {});
        transaction.Commit();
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
    {
        telvora::Transaction transaction(m_history.Gateway());
        // Delivered entries whose removal waits go first, or they would be
        // marked abandoned with the others.
        for (const qint64 rowId : std::as_const(m_removals))
            m_outbox.Remove(transaction, rowId);
        m_outbox.AbandonAccount(transaction, accountId);
        transaction.Commit();
    }
    m_removals.clear();
    m_removalTimer.stop();
    QList<qint64> rows;
    for (const auto& [rowId, entry] : m_entries)
        if (entry.AccountId == accountId)
            rows.append(rowId);
    m_accounts.remove(accountId);
    for (const qint64 rowId : rows) {
        m_abandoned.insert(rowId);
        forget(rowId, TDelivery::Abandoned);
    }
}

void TOutboxSender::Flush()
{
    m_removalTimer.stop();
    if (m_removals.isEmpty())
        return;
    try {
        telvora::Transaction transaction(m_history.Gateway());
        for (const qint64 rowId : std::as_const(m_removals))
            m_outbox.Remove(transaction, rowId);
        transaction.Commit();
        m_removals.clear();
    } catch (const telvora::Error& e) {
        // Delivered all the same; kept for the next try. Should the program end
        // first, the next start sends them again and receivers drop the copies.
        m_log(QStringLiteral("Outbox not updated: ") + e.message());
        m_removalTimer.start();
    }
}

TDeliveryStatus TOutboxSender::State(qint64 rowId) const
{
    const auto it = m_entries.find(rowId);
    if (it == m_entries.end())
        return m_abandoned.contains(rowId) ? TDeliveryStatus(TDelivery::Abandoned, {}, true) : TDelivery::Delivered;
    const Entry& entry = it->second;
    if (entry.State != TDelivery::Failed)
        return entry.State;
    return {entry.State, entry.Reason, entry.Failure == Fault::Topic};
}

int TOutboxSender::UnsentCount(const QString& accountId) const
{
    int count = 0;
    for (const auto& [rowId, entry] : m_entries)
        if (entry.AccountId == accountId)
            ++count;
    return count;
}
