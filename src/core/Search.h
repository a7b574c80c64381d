#pragma once

#include "core/BubbleModel.h"
#include "mqtt/client/Timer.h"
#include "store/SearchIndex.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

class TMemTable;

// One thing a search found, with what is needed to show it and to go there.
struct TSearchResult {
    enum class TKind { Chat, Info, Log };
    TKind Kind = TKind::Chat;
    QString Title;    // chat: its name; info: its caption
    QString Sender;   // chat: the writer; info: the account that received it
    QVariant When;    // chat: as stored; info and log: null
    QString Excerpt;  // HTML, the matching words in <b>
    QString ChatID;   // chat
    QString AccountID;
    qint64 RowId = 0; // chat: its history row
    TDelivery Delivery = TDelivery::Delivered; // chat: an outgoing message's state (incoming: Delivered)
    QString InfoID;   // info: its row key (`ID`)
    int LogLine = -1; // log: the index of the line in the lines searched
};

// Results by group, each newest first.
struct TSearchResults {
    QList<TSearchResult> Chats;
    QList<TSearchResult> Infos;
    QList<TSearchResult> Log;
    bool IsEmpty() const { return Chats.isEmpty() && Infos.isEmpty() && Log.isEmpty(); }
};

// One search over the chat history of every account (text and sender, through
// the store's index), the infos held now (caption and text) and the log lines
// the caller holds. It also fills the index with rows stored before it
// existed: small steps from a zero-time timer on this thread, so the window
// keeps answering, with `indexing` telling how far it is.
//
// A file that fails for a passing cause (SQLite's code says: locked, full,
// read-only, I/O) does not end either: an index that cannot be opened is tried
// again OpenTries times, from FirstRetryMs on, twice as late each time, while
// Find scans the history (the file is left as it is, so the next start opens
// the index as usual); a fill step that fails is rolled back and tried again,
// from FirstRetryMs on up to LastRetryMs, for as long as it takes. The
// progress says done only once every row is in.
class TSearch : public QObject {
    Q_OBJECT
public:
    // Results per group, at most.
    static constexpr int Limit = 50;
    static constexpr int FirstRetryMs = 1000;
    static constexpr int LastRetryMs = 30000;
    static constexpr int OpenTries = 5;

    using TLog = std::function<void(const QString& line)>;
    TSearch(TSearchIndex& index, const TMemTable& infos, const TMemTable& chats, TLog log, QObject* parent = nullptr);

    // Opens the index (see TSearchIndex::Open); without FTS5 says once in the log
    // that the history is scanned instead. Starts the fill when rows wait. A
    // passing fault is not raised: the history is scanned until a later try
    // opens the index. Raises telvora::Error for any other.
    void Open(bool allowIndex = true);
    // Which timers time the retries; tests drive them.
    void SetTimerFactory(const telvora::TimerFactory& factory);
    // One step of the fill, as the timer runs it; false when nothing waits any
    // more, or when the step failed (a passing fault has its retry timed then).
    bool IndexStep();
    bool Indexing() const { return m_index.Backfilling(); }

    // Where a chat result's Delivery comes from, by history row (the outbox's
    // state, held in memory); without one every result counts as delivered.
    using TDeliverySource = std::function<TDelivery(qint64 rowId)>;
    void SetDeliverySource(TDeliverySource source) { m_delivery = std::move(source); }

    // Never raises: a failing history read is logged and leaves the chats group empty.
    TSearchResults Find(const QString& input, const QStringList& logLines) const;

signals:
    // How many of the rows stored before the index are in it; done == total at the end.
    void indexing(qint64 done, qint64 total);

private:
    // One try to open the index; a passing fault schedules the next (raises the others).
    void openIndex();
    void retry();
    void log(const QString& line) const;

    TSearchIndex& m_index;
    const TMemTable& m_infos;
    const TMemTable& m_chats;
    TLog m_log;
    TDeliverySource m_delivery;
    QTimer m_timer{this}; // a child, so tests see it among the object's timers
    std::unique_ptr<telvora::Timer> m_retry;
    bool m_allowIndex = true;
    int m_openTries = 0;   // tries that found the file failing; 0 once open
    int m_fillRetryMs = 0; // the last wait of a failing fill; 0 while it works
};
