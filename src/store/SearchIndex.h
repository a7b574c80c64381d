#pragma once

#include "store/ChatHistory.h"
#include "store/SqlGateway.h"

#include <QList>
#include <QString>
#include <QStringList>

// How search input and searched text are compared, the same for the history,
// the infos and the log: text is cut into words (runs of letters, digits and
// their marks, as the index's tokenizer cuts them), case and accents do not
// count, every word of the input must begin some word of the text.
namespace telvora::search {

// More words than this only narrow a search further; the rest are ignored so a
// pasted page cannot make the index walk thousands of prefix lists.
constexpr int kMaxTerms = 16;
// A longer word is searched by its first characters.
constexpr int kMaxTermLength = 64;

// The text without case and accents: "München" -> "munchen".
QString Fold(const QString& text);
// The words of `input`, folded, each once, in order, at most kMaxTerms of kMaxTermLength.
// Empty for input without a letter or digit.
QStringList Terms(const QString& input);
// The index query for `terms`: every term quoted as a prefix, all required.
// Nothing of the input acts as query syntax.
QString IndexQuery(const QStringList& terms);
// Whether every term begins a word of one of `fields`.
bool Matches(const QStringList& fields, const QStringList& terms);
// A short piece of `text` around its first matching word, HTML-escaped, each
// matching word in <b></b>, cut ends marked with an ellipsis.
QString Excerpt(const QString& text, const QStringList& terms, int width = 80);

} // namespace telvora::search

// A history row a search found, with the chat it belongs to.
struct TChatHit {
    QString ChatID;
    THistoryRow Row;
};

// The full-text index of the chat history: a table of its own beside `chats`
// (`chats_search`, FTS5, case- and accent-folding tokenizer, reading the texts
// from `chats`; its definitions in Schema.h). The rows a transaction appends are added to it by one
// statement just before that transaction commits (TChatHistory's before-commit
// work), also any row appended by someone else since; triggers on `chats` take a
// changed or deleted row out in the same statement, whoever writes. Rows stored before
// the index existed are added by Backfill in small steps, newest first; where
// that stands is kept in `chats_search_state`, so an interrupted fill goes on
// at the next start. Without FTS5 in the SQLite library the index is not used:
// Find scans the history, and the triggers are dropped so the history stays
// writable; the next start with FTS5 rebuilds the index.
class TSearchIndex {
public:
    enum class TMode { Closed, Index, Scan };

    TSearchIndex(TChatHistory& history, const telvora::SqlGateway& gateway);
    ~TSearchIndex();
    TSearchIndex(const TSearchIndex&) = delete;
    TSearchIndex& operator=(const TSearchIndex&) = delete;

    // Creates the index where missing and decides the mode. `allowIndex` false
    // forces the scan (a library without FTS5 behaves the same). Raises telvora::Error.
    TMode Open(bool allowIndex = true);
    TMode Mode() const { return m_mode; }

    // Whether rows stored before the index still wait to be added.
    bool Backfilling() const { return m_mode == TMode::Index && m_below > 0; }
    // Adds up to `rows` of the waiting rows, newest first, in one transaction;
    // returns how many it added (0 when nothing waits).
    int BackfillStep(int rows);
    // Rows waiting when Open ran (counted at the first call: it reads the whole
    // history, so not before the window shows), and rows added since.
    qint64 BackfillTotal();
    qint64 BackfillDone() const { return m_backfillDone; }

    // Up to `limit` history rows that match all `terms`, newest first.
    // No terms: nothing. Raises telvora::Error.
    QList<TChatHit> Find(const QStringList& terms, int limit);

private:
    QList<TChatHit> scan(const QStringList& terms, int limit);
    void catchUp();
    void useScan();

    TChatHistory& m_history;
    telvora::SqlGateway m_gateway;
    TMode m_mode = TMode::Closed;
    qint64 m_below = 0; // rows with a smaller id are not indexed yet
    qint64 m_backfillTotal = 0; // -1: not counted yet
    qint64 m_backfillDone = 0;
};
