#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <utility>

// How far an outgoing message has come: stored and waiting for a connection,
// written to the server and waiting for its acknowledgement, acknowledged,
// given up after the client's retries (waiting for the user to send it again),
// or never sent because its account was deleted first (nothing can send it).
enum class TDelivery { Delivered = 0, Queued = 1, Sent = 2, Failed = 3, Abandoned = 4 };

// An outgoing message's state as its bubble shows it; a failed one may say why
// (a text for the language lookup; empty: its retries ran out) and whether
// sending it again cannot help.
struct TDeliveryStatus {
    TDeliveryStatus(TDelivery state = TDelivery::Delivered, QString reason = {}, bool final = false)
        : State(state)
        , Reason(std::move(reason))
        , Final(final)
    {
    }
    TDelivery State;
    QString Reason;
    bool Final;
};

// Where a bubble stands in the conversation.
enum class TBubbleSide { Left = 0, Right = 1 };

// One message of a conversation as the screen shows it. The date is kept as it
// was stored and turned into text only when a view asks, so loading a long
// history costs no date formatting for rows nobody looks at.
struct TBubble {
    QVariant DateTime; // QDateTime, or stored text the history could not read as a date, or null
    QString UserName;
    QString Text;
    bool Outgoing = false;
    qint64 RowId = 0; // the history row it was stored in; 0 when not known
};

// The bubbles of one conversation. The model holds only what has been asked
// for: with a page source it starts from the newest page of the history and
// takes the page before its oldest bubble each time the view asks for older
// ones (FetchOlder). A list of bubbles of differing heights lays out every row
// it knows, so the view also sees only a window of what a batch load brought
// (BeginUpdate/EndUpdate) and gets the rest through FetchOlder too. Older rows
// come only through that call, never through canFetchMore/fetchMore: a list
// view asks for more whenever its last row shows, which for a chat scrolled to
// its newest message would pull in the whole history. Appending one message
// costs the same whatever the history size.
//
// Roles: Qt::DisplayRole and TextRole the bubble text (date and time, CR LF,
// user name, CR LF, CR LF, message); SideRole a TBubbleSide as int;
// BubbleColorRole and Qt::BackgroundRole the bubble colour; TextColorRole and
// Qt::ForegroundRole the text colour; PictureRole and Qt::DecorationRole the
// 24x24 user figure; OutgoingRole a bool; MessageRole, UserNameRole and
// DateTimeRole the message, its sender and its stored date on their own;
// Qt::AccessibleTextRole what a screen reader says for it (SpokenText).
class TBubbleModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles {
        TextRole = Qt::UserRole + 1,
        SideRole,
        BubbleColorRole,
        TextColorRole,
        PictureRole,
        OutgoingRole,
        DeliveryRole, // an outgoing bubble's TDelivery as int (Delivered for incoming ones)
        RowIdRole,    // the history row id of the bubble
        FailureRole,  // why a failed outgoing bubble failed (a text for the language lookup), else empty
        FinalRole,    // a failed or abandoned outgoing bubble that sending again cannot help
        MessageRole,  // the message alone, as written (no date or name)
        UserNameRole, // the sender's name as stored
        DateTimeRole, // the date as stored (QDateTime, text the history could not read, or null)
    };

    // Gives up to `limit` bubbles stored before the history row `beforeRowId`,
    // oldest first, with their RowId set; beforeRowId 0 asks for the newest.
    // May raise the store's error.
    using TPageSource = std::function<QList<TBubble>(qint64 beforeRowId, int limit)>;
    // Gives up to `limit` bubbles stored after the history row `afterRowId`, oldest first.
    using TNewerSource = std::function<QList<TBubble>(qint64 afterRowId, int limit)>;

    // Rows a view sees after a load, rows each FetchOlder adds, and the size of a page.
    static constexpr int WindowSize = 200;
    // Bubbles held at most while a page source can bring back older ones: live
    // messages into a conversation nobody reads drop the oldest held bubbles
    // (first those outside the view's window), and scrolling back reads them
    // again from the history.
    static constexpr int HeldLimit = 4 * WindowSize;

    explicit TBubbleModel(QObject* parent = nullptr);

    // Where older bubbles come from; without a source the bubbles held are the whole history.
    void SetPageSource(TPageSource source);
    // Replaces the bubbles with the newest page of the history, as one model
    // reset; a page shorter than WindowSize is the whole history. ShowNewest
    // takes a page the caller has read (so its failure reaches the caller),
    // LoadNewest asks the page source, which raising leaves the model as it was.
    void ShowNewest(QList<TBubble> newest);
    void LoadNewest();
    // Shows older bubbles: first those held outside the view's window, else the
    // page before the oldest held bubble, inserted at the top. False when
    // nothing was added (the start of the history, or a batch load running).
    // A failing page source raises its error and leaves the model as it was.
    bool FetchOlder();
    // Whether the oldest bubble of the history is held (a short page came, or there is no page source).
    bool AtStart() const { return m_atStart || !m_source; }

    // Showing a stretch deep in the history: ShowAround replaces the bubbles
    // with the rows around one message (one model reset); the newer ones come
    // through FetchNewer as the user scrolls down, and until the newest is held
    // again Add drops live messages, which FetchNewer brings from the history.
    void SetNewerSource(TNewerSource source) { m_newer = std::move(source); }
    void ShowAround(QList<TBubble> around, bool atStart, bool atEnd);
    bool FetchNewer();
    bool AtEnd() const { return m_atEnd || !m_newer; }
    // The bubble of this history row is drawn marked (0: none).
    void SetHighlight(qint64 rowId);
    // The view row of the bubble of a history row; -1 when it is not in the view's window.
    int RowOf(qint64 rowId) const;

    // Batching: between the outermost BeginUpdate and its EndUpdate, additions
    // reach no view; EndUpdate resets the model once and shows the newest window.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_updating > 0; }

    void Add(TBubble bubble);

    // Where DeliveryRole (and FailureRole, FinalRole) ask for the state of an
    // outgoing bubble by its row id; the state lives with the sender, not in
    // the bubble. Without a source every bubble counts as delivered.
    using TDeliverySource = std::function<TDeliveryStatus(qint64 rowId)>;
    void SetDeliverySource(TDeliverySource source) { m_delivery = std::move(source); }
    // The delivery state of the bubble of this row changed: views redraw it.
    void DeliveryChanged(qint64 rowId);

    // Every bubble held, also those outside the view's window.
    int BubbleCount() const { return int(m_bubbles.size()); }
    const TBubble& Bubble(int i) const { return m_bubbles.at(i); }
    // The bubble text of one bubble, as TextRole gives it.
    static QString BubbleText(const TBubble& bubble);
    // Qt::AccessibleTextRole: "From anna, 14:02: text" (translated through the
    // application's translator, context "telvora").
    static QString SpokenText(const TBubble& bubble);

    // Styles by direction (colours as 0xAARRGGBB).
    static QColor BubbleColor(bool outgoing);
    static QColor TextColor(bool outgoing);
    static TBubbleSide Side(bool outgoing);
    static QImage Picture(bool outgoing);

    // QAbstractListModel: rows are the visible window, oldest first.
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Keeps at most HeldLimit bubbles when older ones can be read again.
    void dropOldest();

    QList<TBubble> m_bubbles; // oldest first
    int m_first = 0; // index of the oldest bubble the view sees
    int m_updating = 0;
    TPageSource m_source;
    TDeliverySource m_delivery;
    bool m_atStart = false; // a page shorter than WindowSize came: nothing older is stored
    TNewerSource m_newer;
    bool m_atEnd = true; // the newest bubble of the history is held
    qint64 m_highlight = 0;
};
