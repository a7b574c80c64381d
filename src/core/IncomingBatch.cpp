#include "core/IncomingBatch.h"

#include "base/Error.h"
#include "core/CoreFunctions.h"
#include "base/OutsideText.h"

#include <QLoggingCategory>

#include <exception>
#include <thread>

Q_LOGGING_CATEGORY(lcIncoming, "telvora.core.incoming")

namespace {

qint64 sizeOf(const TIncomingBatch::Message& m)
{
    return 2 * (m.AccountID.size() + m.ChatID.size() + m.Text.size() + m.UserName.size() + m.Guid.size()) + 128;
}

// What became of one message of a committed batch.
enum class Outcome { Stored, Known };

// While it lives, commits only write the write-ahead log (the batch syncs it
// itself); every other write of the program keeps waiting for the disk.
// Declared before the transaction, so it ends after the transaction's end.
class LazyCommit {
public:
    LazyCommit(const telvora::SqlGateway& gateway, bool on)
        : m_gateway(gateway)
        , m_on(on)
    {
        if (m_on)
            m_gateway.SetCommitWaitsForDisk(false);
    }
    ~LazyCommit()
    {
        if (!m_on)
            return;
        try {
            m_gateway.SetCommitWaitsForDisk(true);
        } catch (const telvora::Error& e) {
            qCWarning(lcIncoming) << "commits stay without waiting for the disk:" << e.message();
        }
    }
    LazyCommit(const LazyCommit&) = delete;
    LazyCommit& operator=(const LazyCommit&) = delete;

private:
    const telvora::SqlGateway& m_gateway;
    bool m_on;
};

} // namespace

TIncomingBatch::TIncomingBatch(TChatHistory& history, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_history(history)
    , m_hooks(std::move(hooks))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { Flush(); });
}

TIncomingBatch::~TIncomingBatch() = default;

void TIncomingBatch::Add(Message message)
{
    m_bytes += sizeOf(message);
    m_pending.append(std::move(message));
    // While a fault lasts the back-off timer decides when the next try is.
    if (m_fault == TStorageFault::None && !m_timer.isActive())
        schedule(0);
    updatePause();
    if (m_fault != TStorageFault::None)
        emit stateChanged();
}

void TIncomingBatch::Drop()
{
    m_timer.stop();
    m_pending.clear();
    m_unsynced.clear();
    m_bytes = 0;
}

void TIncomingBatch::SetSync(std::function<void(quint64 generation)> sync, std::function<int()> syncNow)
{
    m_hooks.Sync = std::move(sync);
    m_hooks.SyncNow = std::move(syncNow);
}

void TIncomingBatch::schedule(int ms)
{
    m_timer.start(ms);
}

bool TIncomingBatch::Flush()
{
    m_timer.stop();
    if (m_syncFailed)
        askSync(); // the back-off's next try
    if (m_pending.isEmpty())
        return true;
    QElapsedTimer work;
    work.start();
    const auto now = [this, &work] { return m_clock ? m_clock() : work.elapsed(); };
    const qint64 started = now();
    qsizetype taken = 0;
    QList<Outcome> outcomes;
    QList<THistoryRow> rows;
    if (m_hooks.FileFault) {
        if (const TStorageFault fault = m_hooks.FileFault(); fault != TStorageFault::None) {
            // Writing now would go into a file nobody reads again.
            backOff(fault, QStringLiteral("the database file was deleted or replaced"));
            return false;
        }
    }
    const bool lazy = bool(m_hooks.Sync);
    try {
        const LazyCommit commitMode(m_history.Gateway(), lazy);
        telvora::Transaction transaction(m_history.Gateway());
        for (; taken < m_pending.size(); ++taken) {
            if (taken > 0 && now() - started >= BatchWorkMs)
                break;
            const Message& m = m_pending[taken];
            // Whatever the database says against a row (a constraint, a column
            // it lacks, a full disk), the whole batch waits unacknowledged: the
            // server counts an acknowledged message as delivered. What the
            // program refuses as data never gets here (the router drops it).
            if (m_history.Holds(m.ChatID, m.Guid)) {
                outcomes.append(Outcome::Known);
                rows.append(THistoryRow{});
                continue;
            }
            THistoryRow row{0, m.When, m.UserName, m.Text, false};
            row.Id = m_history.Append(transaction, m.ChatID, m.Text, false, m.Guid, m.UserName, m.When);
            outcomes.append(Outcome::Stored);
            rows.append(row);
        }
        transaction.Commit();
    } catch (const telvora::Error& e) {
        TStorageFault fault = StorageFaultOf(e);
        // Whatever failed the transaction itself, nothing of it is stored.
        if (!IsPassing(fault))
            fault = TStorageFault::Io;
        backOff(fault, e.message());
        return false;
    } catch (const std::exception& e) {
        backOff(TStorageFault::Io, QString::fromLocal8Bit(e.what()));
        return false;
    }

    // Committed: out of the backlog first, so a hook that adds finds a consistent state.
    QList<Message> done = m_pending.mid(0, taken);
    m_pending.remove(0, taken);
    for (const Message& m : std::as_const(done))
        m_bytes -= sizeOf(m);
    if (lazy) {
        // Acknowledged once on disk; a repeat of a row not synced yet waits as long as that row.
        ++m_generation;
        for (Message& m : done)
            m_unsynced.append({m_generation, std::exchange(m.Ack, nullptr)});
    }
    m_commitFault = TStorageFault::None;
    m_commitText.clear();
    if (!m_syncFailed)
        m_retryMs = 0;
    if (!m_pending.isEmpty())
        schedule(0);
    showState();

    for (qsizetype i = 0; i < done.size(); ++i) {
        const Message& m = done[i];
        acknowledge(m.Ack);
        try {
            if (outcomes[i] == Outcome::Known) {
                if (m_hooks.Log)
                    m_hooks.Log(NowStr() + QStringLiteral(": Incoming knowing chat from: ")
                                + telvora::text::Isolate(m.UserName) + QLatin1Char('@') + telvora::text::Isolate(m.ChatID)
                                + QLatin1Char('/') + telvora::text::Isolate(m.Guid));
            } else if (outcomes[i] == Outcome::Stored && m_hooks.Stored) {
                m_hooks.Stored(m, rows[i]);
            }
        } catch (const telvora::Error& e) {
            // Stored and acknowledged; only showing it failed, and the chat shows it when opened.
            if (m_hooks.Log)
                m_hooks.Log(NowStr() + QStringLiteral(": ") + e.message());
        } catch (const std::exception& e) {
            qCWarning(lcIncoming) << "showing a stored message failed:" << e.what();
        }
    }
    askSync();
    return m_pending.isEmpty();
}

void TIncomingBatch::askSync()
{
    if (m_syncing || !m_hooks.Sync || m_unsynced.isEmpty())
        return;
    m_syncing = true;
    m_hooks.Sync(m_generation);
}

void TIncomingBatch::Synced(quint64 generation, int error)
{
    m_syncing = false;
    finishSync(generation, error);
    // What committed while this sync ran.
    if (error == 0)
        askSync();
}

bool TIncomingBatch::SyncNow()
{
    if (m_unsynced.isEmpty())
        return true;
    if (!m_hooks.SyncNow)
        return false;
    finishSync(m_generation, m_hooks.SyncNow());
    return m_unsynced.isEmpty();
}

bool TIncomingBatch::FileAll(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    while (Waiting() > WaitingForSync()) {
        if (Flush() || m_fault == TStorageFault::None)
            continue; // filed, or a batch was cut: the rest goes at once
        const auto now = steady_clock::now();
        if (now >= deadline)
            break;
        // A lock another program holds, say: a moment may be enough.
        std::this_thread::sleep_for(std::min(duration_cast<nanoseconds>(deadline - now),
                                             duration_cast<nanoseconds>(milliseconds(FirstRetryMs))));
    }
    return SyncNow() && Waiting() == 0;
}

void TIncomingBatch::finishSync(quint64 generation, int error)
{
    if (error != 0) {
        // A late answer for what a sync here has acknowledged since (shutdown) is no fault.
        if (!m_unsynced.isEmpty())
            syncFailed(error);
        return;
    }
    qsizetype covered = 0;
    while (covered < m_unsynced.size() && m_unsynced[covered].Generation <= generation)
        ++covered;
    const QList<Unsynced> released = m_unsynced.mid(0, covered);
    m_unsynced.remove(0, covered);
    if (m_syncFailed) {
        m_syncFailed = false;
        m_syncText.clear();
        if (m_commitFault == TStorageFault::None) {
            m_retryMs = 0;
            if (!m_pending.isEmpty())
                schedule(0);
        }
    }
    showState();
    for (const Unsynced& u : released)
        acknowledge(u.Ack);
}

void TIncomingBatch::acknowledge(const std::function<void()>& ack)
{
    if (!ack)
        return;
    // Called from the event loop (a sync's answer): nothing may leave here.
    try {
        ack();
    } catch (const std::exception& e) {
        qCWarning(lcIncoming) << "acknowledging a message failed:" << e.what();
    }
}

void TIncomingBatch::backOff(TStorageFault fault, const QString& text)
{
    m_commitFault = fault;
    m_commitText = text;
    lengthenRetry();
    showFault();
    schedule(m_retryMs);
    updatePause();
}

void TIncomingBatch::syncFailed(int error)
{
    // Stored, but perhaps not on disk: nothing of it is acknowledged; the sync is tried again.
    m_syncFailed = true;
    m_syncText = qt_error_string(error);
    lengthenRetry();
    showFault();
    if (m_commitFault == TStorageFault::None || !m_timer.isActive())
        schedule(m_retryMs);
    updatePause();
}

void TIncomingBatch::lengthenRetry()
{
    m_retryMs = m_retryMs == 0 ? FirstRetryMs : qMin(m_retryMs * 2, LastRetryMs);
}

void TIncomingBatch::showState()
{
    showFault();
    updatePause();
    emit stateChanged();
}

void TIncomingBatch::showFault()
{
    if (m_commitFault != TStorageFault::None)
        setFault(m_commitFault, m_commitText);
    else if (m_syncFailed)
        setFault(TStorageFault::Io, m_syncText);
    else
        setFault(TStorageFault::None, {});
}

void TIncomingBatch::setFault(TStorageFault fault, const QString& text)
{
    const bool changed = fault != m_fault;
    m_fault = fault;
    m_faultText = text;
    if (!changed)
        return;
    if (m_hooks.Log) {
        if (fault != TStorageFault::None)
            m_hooks.Log(NowStr() + QStringLiteral(": Messages kept to be stored later: ") + text);
        else
            m_hooks.Log(NowStr() + QStringLiteral(": Kept messages stored."));
    }
    emit stateChanged();
}

void TIncomingBatch::updatePause()
{
    // A stored message waiting for its sync counts too: a disk that never syncs stops the reading.
    const qsizetype waiting = m_pending.size() + m_unsynced.size();
    const bool over = waiting >= MaxWaiting || m_bytes >= MaxWaitingBytes;
    // Reading again only well below the bound, so the clients do not flap.
    const bool under = waiting < MaxWaiting / 2 && m_bytes < MaxWaitingBytes / 2;
    if (!m_paused && over) {
        m_paused = true;
        if (m_hooks.Pause)
            m_hooks.Pause(true);
    } else if (m_paused && under) {
        m_paused = false;
        if (m_hooks.Pause)
            m_hooks.Pause(false);
    }
}
