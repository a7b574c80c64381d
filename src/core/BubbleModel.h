#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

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
};

// The bubbles of one conversation. The whole history is in the model, but a
// view sees a window of the newest rows and gets older ones in batches as it
// scrolls up (canFetchMore/fetchMore): a list of bubbles of differing heights
// lays out every row it knows, so a long history must not reach the view at
// once. Appending one message costs the same whatever the history size.
//
// Roles: Qt::DisplayRole and TextRole the bubble text (date and time, CR LF,
// user name, CR LF, CR LF, message); SideRole a TBubbleSide as int;
// BubbleColorRole and Qt::BackgroundRole the bubble colour; TextColorRole and
// Qt::ForegroundRole the text colour; PictureRole and Qt::DecorationRole the
// 24x24 user figure; OutgoingRole a bool.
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
    };

    // Rows a view sees after a batch load, and rows each fetchMore adds.
    static constexpr int WindowSize = 200;

    explicit TBubbleModel(QObject* parent = nullptr);

    // Batching: between the outermost BeginUpdate and its EndUpdate, additions
    // reach no view; EndUpdate resets the model once and shows the newest window.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_updating > 0; }

    void Add(TBubble bubble);

    // Every bubble, also those outside the view's window.
    int BubbleCount() const { return int(m_bubbles.size()); }
    const TBubble& Bubble(int i) const { return m_bubbles.at(i); }
    // The bubble text of one bubble, as TextRole gives it.
    static QString BubbleText(const TBubble& bubble);

    // Styles by direction (colours as 0xAARRGGBB).
    static QColor BubbleColor(bool outgoing);
    static QColor TextColor(bool outgoing);
    static TBubbleSide Side(bool outgoing);
    static QImage Picture(bool outgoing);

    // QAbstractListModel: rows are the visible window, oldest first.
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    QList<TBubble> m_bubbles;
    int m_first = 0; // index of the oldest bubble the view sees
    int m_updating = 0;
};
