#pragma once

#include "core/BubbleModel.h"
#include "store/SearchIndex.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>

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
class TSearch : public QObject {
    Q_OBJECT
public:
    // Results per group, at most.
    static constexpr int Limit = 50;

    using TLog = std::function<void(const QString& line)>;
    TSearch(TSearchIndex& index, const TMemTable& infos, const TMemTable& chats, TLog log, QObject* parent = nullptr);

    // Opens the index (see TSearchIndex::Open); without FTS5 says once in the log
    // that the history is scanned instead. Starts the fill when rows wait.
    void Open(bool allowIndex = true);
    // One step of the fill, as the timer runs it; false when nothing waits any more.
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
    TSearchIndex& m_index;
    const TMemTable& m_infos;
    const TMemTable& m_chats;
    TLog m_log;
    TDeliverySource m_delivery;
    QTimer m_timer;
};
