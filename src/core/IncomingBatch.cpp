#include "core/IncomingBatch.h"

#include "base/Error.h"
#include "core/CoreFunctions.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcIncoming, "telvora.core.incoming")

namespace {

qint64 sizeOf(const TIncomingBatch::Message& m)
{
    return 2 * (m.AccountID.size() + m.ChatID.size() + m.Text.size() + m.UserName.size() + m.Guid.size()) + 128;
}

// What became of one message of a committed batch.
enum class Outcome { Stored, Known, Refused };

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
    m_bytes = 0;
}

void TIncomingBatch::schedule(int ms)
{
    m_timer.start(ms);
}

bool TIncomingBatch::Flush()
{
    m_timer.stop();
    if (m_pending.isEmpty())
        return true;
    QElapsedTimer work;
    work.start();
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
    try {
        TChatHistory::Transaction transaction(m_history);
        for (; taken < m_pending.size(); ++taken) {
            if (taken > 0 && work.elapsed() >= BatchWorkMs)
                break;
            const Message& m = m_pending[taken];
            try {
                // No savepoint of its own: a row is one INSERT (its search entry
                // is added with the batch's at the commit), and SQLite undoes a
                // refused statement whole while the transaction goes on.
                if (m_history.Holds(m.ChatID, m.Guid)) {
                    outcomes.append(Outcome::Known);
                    rows.append(THistoryRow{});
                    continue;
                }
                THistoryRow row{0, m.When, m.UserName, m.Text, false};
                row.Id = m_history.Append(m.ChatID, m.Text, false, m.Guid, m.UserName, m.When);
                outcomes.append(Outcome::Stored);
                rows.append(row);
            } catch (const telvora::Error& e) {
                if (IsPassing(StorageFaultOf(e)))
                    throw; // the whole batch waits
                if (m_hooks.Log)
                    m_hooks.Log(NowStr() + m.Source + QStringLiteral(": Message not stored: ") + e.message());
                outcomes.append(Outcome::Refused);
                rows.append(THistoryRow{});
            }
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
    m_retryMs = 0;
    if (!m_pending.isEmpty())
        schedule(0);
    setFault(TStorageFault::None, {});
    updatePause();
    emit stateChanged();

    for (qsizetype i = 0; i < done.size(); ++i) {
        const Message& m = done[i];
        if (m.Ack)
            m.Ack();
        try {
            if (outcomes[i] == Outcome::Known) {
                if (m_hooks.Log)
                    m_hooks.Log(NowStr() + QStringLiteral(": Incoming knowing chat from: ") + m.UserName
                                + QLatin1Char('@') + m.ChatID + QLatin1Char('/') + m.Guid);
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
    return m_pending.isEmpty();
}

void TIncomingBatch::backOff(TStorageFault fault, const QString& text)
{
    m_retryMs = m_retryMs == 0 ? FirstRetryMs : qMin(m_retryMs * 2, LastRetryMs);
    setFault(fault, text);
    schedule(m_retryMs);
    updatePause();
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
    const bool over = m_pending.size() >= MaxWaiting || m_bytes >= MaxWaitingBytes;
    // Reading again only well below the bound, so the clients do not flap.
    const bool under = m_pending.size() < MaxWaiting / 2 && m_bytes < MaxWaitingBytes / 2;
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
