#include "core/Search.h"

#include "base/Error.h"
#include "core/CoreFunctions.h"
#include "core/MemTable.h"

#include <QElapsedTimer>

namespace {

// Rows per transaction of the fill, and how long one pass of the event loop may fill.
constexpr int kFillRows = 500;
constexpr qint64 kFillMillis = 12;

} // namespace

TSearch::TSearch(TSearchIndex& index, const TMemTable& infos, const TMemTable& chats, TLog log, QObject* parent)
    : QObject(parent)
    , m_index(index)
    , m_infos(infos)
    , m_chats(chats)
    , m_log(std::move(log))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (IndexStep())
            m_timer.start();
    });
}

void TSearch::Open(bool allowIndex)
{
    m_timer.stop();
    if (m_index.Open(allowIndex) == TSearchIndex::TMode::Scan && m_log)
        m_log(NowStr() + QStringLiteral(": Search: no full-text index in this SQLite, the chat history is scanned"));
    // The fill, and the count of what it has to do, start once the event loop runs.
    if (m_index.Backfilling())
        m_timer.start();
}

bool TSearch::IndexStep()
{
    if (!m_index.Backfilling())
        return false;
    try {
        if (m_index.BackfillDone() == 0)
            emit indexing(0, m_index.BackfillTotal());
        QElapsedTimer clock;
        clock.start();
        while (m_index.BackfillStep(kFillRows) > 0 && clock.elapsed() < kFillMillis) {
        }
    } catch (const telvora::Error& e) {
        // Tried again at the next start; until then the older rows are not found.
        if (m_log)
            m_log(NowStr() + QStringLiteral(": Search: indexing the history stopped: ") + e.message());
        emit indexing(m_index.BackfillTotal(), m_index.BackfillTotal());
        return false;
    }
    const bool more = m_index.Backfilling();
    emit indexing(more ? m_index.BackfillDone() : m_index.BackfillTotal(), m_index.BackfillTotal());
    return more;
}

TSearchResults TSearch::Find(const QString& input, const QStringList& logLines) const
{
    namespace search = telvora::search;
    TSearchResults results;
    const QStringList terms = search::Terms(input);
    if (terms.isEmpty())
        return results;

    QList<TChatHit> hits;
    try {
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
        r.AccountID = colon < 0 ? QString() : hit.ChatID.mid(colon + 1);
        const int row = m_chats.IndexOf(QStringLiteral("id"), hit.ChatID);
        r.Title = row >= 0 ? m_chats.Value(row, QStringLiteral("fullname")).toString()
                           : (colon < 0 ? hit.ChatID : hit.ChatID.left(colon));
        r.Sender = hit.Row.UserName;
        r.When = hit.Row.DateTime;
        r.RowId = hit.Row.Id;
        if (hit.Row.Outgoing && m_delivery)
            r.Delivery = m_delivery(hit.Row.Id);
        // The writer's name may be all that matched: then the excerpt is the text's start.
        r.Excerpt = search::Excerpt(hit.Row.Text, terms);
        results.Chats.append(r);
    }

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
