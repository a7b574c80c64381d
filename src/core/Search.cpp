/*
 * Searches the chat history through a TSearchIndex, along with the received infos table and the
 * log lines, and fills the index in small slices on the event loop. Open tries to open the index;
 * on a fault SQLite reports as passing, it retries on m_retry with doubling delays, up to
 * OpenTries times, while the history is scanned meanwhile. Once the index is open and needs
 * filling, the zero-interval single-shot m_timer calls IndexStep again and again. Each pass fills
 * for about kFillMillis and emits `indexing` progress. A passing fault during the fill waits on
 * the same m_retry with a backoff capped at LastRetryMs, and retry() tells the two waits apart by
 * m_openTries.
 */
#include "core/Search.h"

#include "base/Error.h"
#include "core/CoreFunctions.h"
#include "core/MemTable.h"
#include "store/StorageFault.h"

#include <QElapsedTimer>

namespace {

// Rows per transaction of the fill, and how long one pass of the event loop may fill.
constexpr int kFillRows = 500;
// Elapsed time is checked only after each step, so a pass can overrun by one step of kFillRows.
constexpr qint64 kFillMillis = 12;

} // namespace

TSearch::TSearch(TSearchIndex& index, const TMemTable& infos, const TMemTable& chats, TLog log, QObject* parent)
    : QObject(parent)
    , m_index(index)
    , m_infos(infos)
    , m_chats(chats)
    , m_log(std::move(log))
{
    // Qt timers by default; SetTimerFactory can swap them later.
    SetTimerFactory(telvora::makeQtTimer);
    m_timer.setSingleShot(true);
    // A zero interval lets the next slice run only after the events already waiting are handled.
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (IndexStep())
            m_timer.start();
    });
}

void TSearch::SetTimerFactory(const telvora::TimerFactory& factory)
{
    // A pending retry survives the swap: the new timer starts with the old interval, counted again
    // from the start rather than the remaining time.
    const bool waiting = m_retry && m_retry->isActive();
    const int interval = waiting ? m_retry->interval() : 0;
    m_retry = factory(this);
    m_retry->onTimeout = [this] { retry(); };
    if (waiting)
        m_retry->start(interval);
}

void TSearch::log(const QString& line) const
{
    if (m_log)
        m_log(NowStr() + QStringLiteral(": Search: ") + line);
}

void TSearch::Open(bool allowIndex)
{
    // Both waits are cancelled and both counters reset, so a second Open starts a fresh backoff.
    m_timer.stop();
    m_retry->stop();
    m_allowIndex = allowIndex;
    m_openTries = 0;
    m_fillRetryMs = 0;
    openIndex();
}

void TSearch::openIndex()
{
    TSearchIndex::TMode mode = TSearchIndex::TMode::Closed;
    try {
        mode = m_index.Open(m_allowIndex);
    } catch (const telvora::Error& e) {
        // Judged by SQLite's code: another program's lock or a full disk passes,
        // and the history is scanned meanwhile; anything else is the caller's.
        if (!m_allowIndex || !IsPassing(StorageFaultOf(e)))
            throw;
        ++m_openTries;
        // Past OpenTries, no timer is started; the history stays scanned until the next Open.
        if (m_openTries > OpenTries) {
            log(QStringLiteral("the full-text index cannot be opened, the chat history is scanned: ") + e.message());
            return;
        }
        if (m_openTries == 1)
            log(QStringLiteral("the full-text index cannot be opened yet, the chat history is scanned meanwhile: ") +
                e.message());
        // With FirstRetryMs written F, the waits after tries 1, 2 and 3 are F, 2F and 4F.
        m_retry->start(FirstRetryMs << (m_openTries - 1));
        return;
    }
    if (mode == TSearchIndex::TMode::Scan)
        log(QStringLiteral("no full-text index in this SQLite, the chat history is scanned"));
    else if (m_openTries > 0)
        log(QStringLiteral("the full-text index is open"));
    // Reset so that a later retry() takes the fill branch instead of reopening.
    m_openTries = 0;
    // The fill, and the count of what it has to do, start once the event loop runs.
    if (m_index.Backfilling())
        m_timer.start();
}

void TSearch::retry()
{
    // A positive count means the pending wait was for opening the index.
    if (m_openTries > 0) {
        try {
            openIndex();
        } catch (const telvora::Error& e) {
            // Nothing escapes into the event loop; the history is scanned for this session.
            log(QStringLiteral("the full-text index cannot be opened, the chat history is scanned: ") + e.message());
        }
        return;
    }
    // Otherwise the wait was a paused fill, which resumes here.
    if (IndexStep())
        m_timer.start();
}

bool TSearch::IndexStep()
{
    if (!m_index.Backfilling())
        return false;
    try {
        // The starting progress is emitted only at a true start, with nothing done and no fill
        // resumed after a failure, so a resumed fill does not report 0 again.
        if (m_index.BackfillDone() == 0 && m_fillRetryMs == 0) {
            const qint64 total = m_index.BackfillTotal();
            if (total > 0)
                emit indexing(0, total);
        }
        QElapsedTimer clock;
        clock.start();
        // Runs until a step reports nothing left or the time budget is spent.
        while (m_index.BackfillStep(kFillRows) > 0 && clock.elapsed() < kFillMillis) {
        }
    } catch (const telvora::Error& e) {
        const qint64 total = m_index.BackfillTotal();
        // Clamped to total-1: an unfinished fill never reports completion; only the finished
        // branch below reports total of total.
        if (total > 0)
            emit indexing(qMin(m_index.BackfillDone(), total - 1), total);
        if (!IsPassing(StorageFaultOf(e))) {
            // Refused by the file itself: tried again at the next start.
            log(QStringLiteral("indexing the history stopped: ") + e.message());
            // Returns false with no retry scheduled, so the fill stops for this session.
            return false;
        }
        // The failed step was rolled back whole; it is tried again once the file may take it.
        if (m_fillRetryMs == 0)
            log(QStringLiteral("indexing the history waits, it is tried again later: ") + e.message());
        // Backoff F, 2F, 4F and so on, capped at LastRetryMs; the next successful step sets it
        // back to zero.
        m_fillRetryMs = m_fillRetryMs == 0 ? FirstRetryMs : qMin(m_fillRetryMs * 2, LastRetryMs);
        m_retry->start(m_fillRetryMs);
        return false;
    }
    if (m_fillRetryMs != 0) {
        m_fillRetryMs = 0;
        log(QStringLiteral("indexing the history goes on"));
    }
    const bool more = m_index.Backfilling();
    const qint64 total = m_index.BackfillTotal();
    if (!more)
        emit indexing(total, total);
    else if (total > 0)
        emit indexing(qMin(m_index.BackfillDone(), total - 1), total);
    // `more` tells the timer handler whether to start m_timer again.
    return more;
}

TSearchResults TSearch::Find(const QString& input, const QStringList& logLines) const
{
    namespace search = telvora::search;
    TSearchResults results;
    // No terms: empty results, with no query made.
    const QStringList terms = search::Terms(input);
    if (terms.isEmpty())
        return results;

    QList<TChatHit> hits;
    try {
        // An index error is logged and leaves no chat hits; infos and log lines are still
        // searched.
        hits = m_index.Find(terms, Limit);
    } catch (const telvora::Error& e) {
        if (m_log)
            m_log(NowStr() + QStringLiteral(": Search: ") + e.message());
    }
    for (const TChatHit& hit : hits) {
        TSearchResult r;
        r.Kind = TSearchResult::TKind::Chat;
        r.ChatID = hit.ChatID;
        // A chat id is the chat's topic, ":", the receiving account's id.
        const qsizetype colon = hit.ChatID.lastIndexOf(QLatin1Char(':'));
        // "news:acc1" gives account "acc1" and, when the chat is not in the table, title "news";
        // an id without a colon gives no account and the whole id as title.
        r.AccountID = colon < 0 ? QString() : hit.ChatID.mid(colon + 1);
        const int row = m_chats.IndexOf(QStringLiteral("id"), hit.ChatID);
        r.Title = row >= 0 ? m_chats.Value(row, QStringLiteral("fullname")).toString()
                           : (colon < 0 ? hit.ChatID : hit.ChatID.left(colon));
        r.Sender = hit.Row.UserName;
        r.When = hit.Row.DateTime;
        r.RowId = hit.Row.Id;
        // Delivery state is looked up only for outgoing rows, and only when m_delivery is set.
        if (hit.Row.Outgoing && m_delivery)
            r.Delivery = m_delivery(hit.Row.Id);
        // The writer's name may be all that matched: then the excerpt is the text's start.
        r.Excerpt = search::Excerpt(hit.Row.Text, terms);
        results.Chats.append(r);
    }

    // Walks from the last row back, so the most recently appended infos come first, up to Limit.
    for (int row = m_infos.RecordCount() - 1; row >= 0 && results.Infos.size() < Limit; --row) {
        const QString caption = m_infos.Value(row, QStringLiteral("Caption")).toString();
        const QString text = m_infos.Value(row, QStringLiteral("Info")).toString();
        if (!search::Matches({caption, text}, terms))
            continue;
        TSearchResult r;
        r.Kind = TSearchResult::TKind::Info;
        r.Title = caption;
        r.Sender = m_infos.Value(row, QStringLiteral("MQTTID")).toString();
        r.InfoID = m_infos.Value(row, QStringLiteral("ID")).toString();
        r.Excerpt = search::Excerpt(text, terms);
        results.Infos.append(r);
    }

    // Newest log lines first; LogLine keeps the line's index into logLines.
    for (int line = int(logLines.size()) - 1; line >= 0 && results.Log.size() < Limit; --line) {
        if (!search::Matches({logLines[line]}, terms))
            continue;
        TSearchResult r;
        r.Kind = TSearchResult::TKind::Log;
        r.LogLine = line;
        r.Excerpt = search::Excerpt(logLines[line], terms);
        results.Log.append(r);
    }
    return results;
}
