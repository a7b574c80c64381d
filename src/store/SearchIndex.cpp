#include "store/SearchIndex.h"

#include "base/Error.h"
#include "store/Schema.h"

#include <QSet>
#include <QSqlQuery>

namespace telvora::search {

namespace {

// The characters the index's tokenizer keeps in words; all others separate.
bool isWordChar(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_PrivateUse:
        return true;
    default:
        return false;
    }
}

struct Word {
    qsizetype Begin;
    qsizetype End;
};

// The words of `text` as UTF-16 ranges; a surrogate pair counts as one character.
QList<Word> words(const QString& text)
{
    QList<Word> result;
    qsizetype begin = -1;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (isWordChar(c)) {
            if (begin < 0)
                begin = i;
        } else if (begin >= 0) {
            result.append({begin, i});
            begin = -1;
        }
        i += width;
    }
    if (begin >= 0)
        result.append({begin, n});
    return result;
}

bool matchesAny(const QString& folded, const QStringList& terms)
{
    for (const QString& term : terms)
        if (folded.startsWith(term))
            return true;
    return false;
}

} // namespace

QString Fold(const QString& text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString bare;
    bare.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing)
            bare.append(c);
    }
    return bare.toCaseFolded();
}

QStringList Terms(const QString& input)
{
    QStringList terms;
    QSet<QString> seen;
    for (const Word& word : words(input)) {
        QString term = Fold(input.mid(word.Begin, word.End - word.Begin));
        if (term.size() > kMaxTermLength) {
            term.truncate(kMaxTermLength);
            if (term.back().isHighSurrogate())
                term.chop(1);
        }
        if (term.isEmpty() || seen.contains(term))
            continue;
        seen.insert(term);
        terms.append(term);
        if (terms.size() == kMaxTerms)
            break;
    }
    return terms;
}

QString IndexQuery(const QStringList& terms)
{
    QStringList parts;
    for (QString term : terms)
        parts.append(QLatin1Char('"') + term.replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
                     QStringLiteral("\"*"));
    return parts.join(QLatin1Char(' '));
}

bool Matches(const QStringList& fields, const QStringList& terms)
{
    if (terms.isEmpty())
        return false;
    QList<bool> found(terms.size(), false);
    qsizetype missing = terms.size();
    for (const QString& field : fields) {
        for (const Word& word : words(field)) {
            const QString folded = Fold(field.mid(word.Begin, word.End - word.Begin));
            for (qsizetype t = 0; t < terms.size(); ++t) {
                if (!found[t] && folded.startsWith(terms[t])) {
                    found[t] = true;
                    if (--missing == 0)
                        return true;
                }
            }
        }
    }
    return false;
}

QString Excerpt(const QString& text, const QStringList& terms, int width)
{
    const QList<Word> all = words(text);
    QList<bool> hit(all.size(), false);
    qsizetype first = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        hit[i] = matchesAny(Fold(text.mid(all[i].Begin, all[i].End - all[i].Begin)), terms);
        if (hit[i] && first < 0)
            first = i;
    }
    // Some context before the first match, then as much as fits; cut at word starts.
    qsizetype from = 0;
    if (first >= 0 && all[first].Begin > width / 3) {
        qsizetype i = first;
        while (i > 0 && all[first].Begin - all[i - 1].Begin <= width / 3)
            --i;
        from = all[i].Begin;
    }
    qsizetype to = qMin<qsizetype>(text.size(), from + width);
    if (first >= 0)
        to = qMax(to, qMin<qsizetype>(text.size(), all[first].End));
    if (to < text.size() && to > 0 && text.at(to - 1).isHighSurrogate())
        --to;

    const auto plain = [&text](qsizetype a, qsizetype b) {
        QString piece = text.mid(a, b - a);
        piece.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        return piece.toHtmlEscaped();
    };
    QString html;
    if (from > 0)
        html += QChar(0x2026);
    qsizetype at = from;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (!hit[i] || all[i].End <= from || all[i].Begin >= to)
            continue;
        const qsizetype begin = qMax(all[i].Begin, from);
        const qsizetype end = qMin(all[i].End, to);
        html += plain(at, begin) + QStringLiteral("<b>") + plain(begin, end) + QStringLiteral("</b>");
        at = end;
    }
    html += plain(at, to);
    if (to < text.size())
        html += QChar(0x2026);
    return html;
}

} // namespace telvora::search

namespace {

// `below` of an index that missed writes while the scan was used: rebuilt at the next start.
constexpr qint64 kStale = -1;

// A prefix begun by more words than this is left to the index's own prefix search.
constexpr int kMaxCompletions = 64;

// Whether the tokenizer folds `term` exactly as search::Fold did: plain ASCII letters and digits.
bool foldsAlike(const QString& term)
{
    for (const QChar c : term) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')))
            return false;
    }
    return !term.isEmpty();
}

QString quoted(QString word)
{
    return QLatin1Char('"') + word.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

THistoryRow rowOf(const QSqlQuery& query)
{
    return {query.value(0).toLongLong(), query.value(2), query.value(3).toString(), query.value(4).toString(),
            query.value(5).toInt() == 1};
}

// A prefix query makes FTS5 gather the rows of every word it begins before it
// can give the newest 50 (a word in every row: all of them); whole words it
// walks newest first and stops. So a prefix is searched as the words of the
// index it begins, the prefix itself among them, as long as they are few.
QString indexQuery(const telvora::SqlGateway& gateway, const QStringList& terms)
{
    QSqlQuery words(gateway.Connection());
    words.setForwardOnly(true);
    if (!words.prepare(QStringLiteral("SELECT term FROM temp.chats_search_words WHERE term >= ? AND term < ? LIMIT ?")))
        return telvora::search::IndexQuery(terms);
    QStringList groups;
    for (const QString& term : terms) {
        QStringList alternatives{quoted(term)};
        bool few = foldsAlike(term);
        if (few) {
            // Every longer word that begins with `term`: above term + U+0001, below term + U+10FFFF.
            words.bindValue(0, term + QChar(1));
            words.bindValue(1, term + QString::fromUcs4(U"\U0010FFFF", 1));
            words.bindValue(2, kMaxCompletions + 1);
            few = words.exec();
            while (few && words.next())
                alternatives.append(quoted(words.value(0).toString()));
            words.finish();
            few = few && alternatives.size() <= kMaxCompletions + 1;
        }
        groups.append(few ? QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')')
                          : telvora::search::IndexQuery({term}));
    }
    return groups.join(QStringLiteral(" AND "));
}

} // namespace

TSearchIndex::TSearchIndex(TChatHistory& history, const telvora::SqlGateway& gateway)
    : m_history(history)
    , m_gateway(gateway)
{
}

TSearchIndex::~TSearchIndex()
{
    m_history.SetBeforeCommit({});
}

TSearchIndex::TMode TSearchIndex::Open(bool allowIndex)
{
    namespace schema = telvora::schema::search;
    // Until it is open the history is scanned (an open that fails leaves it so).
    m_history.SetBeforeCommit({});
    m_mode = TMode::Closed;
    if (!allowIndex || !schema::Available(m_gateway)) {
        useScan();
        return m_mode;
    }

    telvora::Transaction transaction(m_gateway);
    // An index of another definition (one that kept its own copy of the texts)
    // is dropped with its triggers and state, and filled again step by step.
    if (schema::Outdated(m_gateway))
        schema::Drop(m_gateway);
    schema::CreateState(m_gateway);
    qint64 below = 0;
    bool known = false;
    {
        QSqlQuery state = m_gateway.Run(QStringLiteral("SELECT below FROM chats_search_state WHERE id = 1"));
        known = state.next();
        below = known ? state.value(0).toLongLong() : 0;
    }
    // Without its state (or stale) nobody knows what the index holds; without the index the state means nothing.
    if (!known || below == kStale)
        schema::DropIndex(m_gateway);
    if (!known || below == kStale || !schema::HasIndex(m_gateway))
        schema::CreateIndex(m_gateway);
    schema::CreateTriggers(m_gateway);
    // Without it (a library without fts5vocab) a prefix is left to the index's own prefix search.
    schema::CreateVocabulary(m_gateway);
    m_below = m_gateway.Scalar(QStringLiteral("SELECT below FROM chats_search_state WHERE id = 1"));
    transaction.Commit();

    // Whether anything waits is one look at the smallest id; how many rows wait
    // is counted when first asked, since that reads the whole history and Open
    // runs before the window shows.
    const qint64 first = m_below > 0 ? m_gateway.Scalar(QStringLiteral("SELECT IFNULL(MIN(id), 0) FROM chats")) : 0;
    m_backfillTotal = -1;
    m_backfillDone = 0;
    if (first <= 0 || first >= m_below) {
        m_below = 0;
        m_backfillTotal = 0;
    }
    m_mode = TMode::Index;
    // Rows appended without being added (by a version that did not know this
    // index) are added now; a file that refuses it (read-only, damaged) is met
    // and reported elsewhere, and leaves them to the next commit.
    try {
        telvora::Transaction catchingUp(m_gateway);
        catchUp();
        catchingUp.Commit();
    } catch (const telvora::Error&) {
    }
    m_history.SetBeforeCommit([this] { catchUp(); });
    return m_mode;
}

void TSearchIndex::catchUp()
{
    // Nothing new: no write either, which a read-only file would refuse.
    const qint64 top = m_gateway.Scalar(QStringLiteral("SELECT top FROM chats_search_state WHERE id = 1"));
    const qint64 last = m_gateway.Scalar(QStringLiteral("SELECT IFNULL(MAX(id), 0) FROM chats"));
    if (last <= top)
        return;
    // One statement for all of a transaction's new rows: the index writes them
    // out as one segment at the commit.
    m_gateway.Run(QStringLiteral("INSERT INTO chats_search (rowid, text, username) "
                                 "SELECT id, text, username FROM chats WHERE id > ? AND id <= ?"),
                  {top, last});
    m_gateway.Run(QStringLiteral("UPDATE chats_search_state SET top = ? WHERE id = 1"), {last});
}

void TSearchIndex::useScan()
{
    // Triggers naming a table whose module is missing would make every history write fail.
    telvora::Transaction transaction(m_gateway);
    telvora::schema::search::DropTriggers(m_gateway);
    if (m_gateway.HasTable(QStringLiteral("chats_search_state")))
        m_gateway.Run(QStringLiteral("UPDATE chats_search_state SET below = ?"), {kStale});
    transaction.Commit();
    m_below = 0;
    m_backfillTotal = m_backfillDone = 0;
    m_mode = TMode::Scan;
}

qint64 TSearchIndex::BackfillTotal()
{
    if (m_backfillTotal < 0) {
        try {
            m_backfillTotal =
                m_below > 0 ? m_gateway.Scalar(QStringLiteral("SELECT COUNT(*) FROM chats WHERE id < ?"), {m_below}) : 0;
        } catch (const telvora::Error&) {
            return 0; // only the progress is unknown; the fill itself reports its errors
        }
    }
    return m_backfillTotal;
}

int TSearchIndex::BackfillStep(int rows)
{
    if (!Backfilling() || rows <= 0)
        return 0;
    telvora::Transaction transaction(m_gateway);
    // Read again: the state is the file's, and a step rolled back left it where it was.
    m_below = m_gateway.Scalar(QStringLiteral("SELECT below FROM chats_search_state WHERE id = 1"));
    const qint64 from = m_below <= 0 ? 0 : m_gateway.Scalar(QStringLiteral(
        "SELECT MIN(id) FROM (SELECT id FROM chats WHERE id < ? ORDER BY id DESC LIMIT ?)"), {m_below, rows});
    int added = 0;
    if (from > 0) {
        const QSqlQuery fill = m_gateway.Run(QStringLiteral("INSERT INTO chats_search (rowid, text, username) "
                                                            "SELECT id, text, username FROM chats WHERE id >= ? AND id < ?"),
                                             {from, m_below});
        added = fill.numRowsAffected();
    }
    const qint64 below = from > 0 ? from : 0;
    m_gateway.Run(QStringLiteral("UPDATE chats_search_state SET below = ? WHERE id = 1"), {below});
    transaction.Commit();
    m_below = below;
    m_backfillDone = qMin(BackfillTotal(), m_backfillDone + qMax(0, added));
    if (m_below == 0)
        m_backfillDone = BackfillTotal();
    return qMax(0, added);
}

QList<TChatHit> TSearchIndex::Find(const QStringList& terms, int limit)
{
    if (terms.isEmpty() || limit <= 0)
        return {};
    if (m_mode != TMode::Index)
        return scan(terms, limit);
    // Rows someone appended without adding them wait above `top` for the next
    // commit of the history (usually none); all are newer than the index's rows.
    QList<TChatHit> hits;
    QSqlQuery newer = m_gateway.Run(QStringLiteral(
        "SELECT id, chatid, datetime, username, text, inout FROM chats "
        "WHERE id > (SELECT top FROM chats_search_state WHERE id = 1) ORDER BY id DESC"));
    while (hits.size() < limit && newer.next()) {
        if (telvora::search::Matches({newer.value(4).toString(), newer.value(3).toString()}, terms))
            hits.append({newer.value(1).toString(), rowOf(newer)});
    }
    newer.finish();
    if (hits.size() == limit)
        return hits;
    QSqlQuery query = m_gateway.Run(QStringLiteral(
        "SELECT id, chatid, datetime, username, text, inout FROM chats WHERE id IN "
        "(SELECT rowid FROM chats_search WHERE chats_search MATCH ? ORDER BY rowid DESC LIMIT ?) "
        "ORDER BY id DESC"), {indexQuery(m_gateway, terms), limit - hits.size()});
    while (query.next())
        hits.append({query.value(1).toString(), rowOf(query)});
    return hits;
}

QList<TChatHit> TSearchIndex::scan(const QStringList& terms, int limit)
{
    QSqlQuery query =
        m_gateway.Run(QStringLiteral("SELECT id, chatid, datetime, username, text, inout FROM chats ORDER BY id DESC"));
    QList<TChatHit> hits;
    while (hits.size() < limit && query.next()) {
        const QString text = query.value(4).toString();
        const QString user = query.value(3).toString();
        if (telvora::search::Matches({text, user}, terms))
            hits.append({query.value(1).toString(), rowOf(query)});
    }
    return hits;
}
