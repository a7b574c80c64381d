#pragma once

#include "core/BubbleModel.h"

#include "ui/Links.h"

#include <QColor>
#include <QDate>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>
#include <QUrl>

#include <functional>
#include <optional>

class QTextLayout;

// Draws one chat bubble per row of a bubble model: the user picture at the
// outer edge, the bubble beside it in its colour, the text wrapped inside.
// All geometry comes from `doLayout`, which needs no painter, so the layout by
// direction is testable without pixels.
//
// A bubble draws at most DisplayLimit characters of its text and a note of how
// many were left out: laying out megabytes of text per row would hold the
// window for seconds. Such a bubble ends in a "Show more" link (a double click
// works too) that shows the whole text.
//
// Links the text holds (FindLinks: http, https, mailto) are drawn as links and
// open on a click; the text itself is never read as markup. A bubble of
// another day than the one above it has the day written over it.
//
// Colours come from the view's palette: the model's colours are kept where
// they read on it, else chosen for contrast (Contrast.h), so a dark system
// palette gives dark bubbles with readable text.
class TBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    struct TLayout {
        bool Left = true;  // the bubble stands at the left edge
        QRect Picture;     // the user figure
        QRect Bubble;      // the coloured area
        QRect Text;        // the text inside it
        QColor Fill;
        QColor Ink;
        QString Lines;      // the text as drawn (line breaks normalised)
        int Flags = 0;      // how it is drawn: wrapped at words, or anywhere when a word is wider than the bubble
        QSize SizeHint;    // the row's size
        // Outgoing bubbles end in a status line: a clock (queued), a tick
        // (sent), a double tick (delivered), or a red mark with StatusText (failed:
        // why, when known, and the offer to send again unless that cannot help;
        // abandoned: that its account was deleted, no offer).
        TDelivery Delivery = TDelivery::Delivered;
        QRect Status;       // empty for incoming bubbles
        QString StatusText; // only when failed or abandoned
        QList<telvora::ui::TLink> Links; // in Lines
        QColor LinkInk;
        QRect More;         // the "Show more" link of a cut text; empty when whole
        QRect Day;          // the day over the bubble; empty when the bubble above is of the same day
        QString DayText;
        QColor DayInk;
        QColor Background;  // what the row is drawn on
    };

    static constexpr int kMargin = 6;
    static constexpr int kPicture = 24;
    static constexpr int kPadding = 8;
    static constexpr int kSpacing = 6;
    // What a failed outgoing bubble says (through the language lookup).
    static constexpr const char* FailedText = "Not delivered \u2014 click to send again";
    // What a message whose account was deleted before it went out says, in its bubble and its search result.
    static constexpr const char* AbandonedText = "Not sent \u2014 the account was deleted";

    static constexpr qsizetype DisplayLimit = 4000;

    // What a failed bubble says: why it failed, when known, and whether a click sends it again.
    static QString FailureText(const QString& reason, bool final);

    explicit TBubbleDelegate(QObject* parent = nullptr);

    // The text as a bubble draws it: whole up to DisplayLimit characters, else cut with a note.
    static QString DisplayText(const QString& text);
    // A window with the whole text of a bubble, read-only but selectable, deleted on close; shown by the caller.
    static QWidget* WholeTextWindow(const QString& text, QWidget* parent, const QString& title = {});
    // What stands over the first bubble of a day: "Today", "Yesterday", or the date in the locale's format.
    static QString DayText(const QDate& day, const QDate& today);
    // The local day a stored date falls on; invalid for text that is no date.
    static QDate DayOf(const QVariant& stored);

    // The day "Today" stands for; invalid: the current date.
    QDate Today;
    // A click on a link of a bubble; QDesktopServices::openUrl unless replaced.
    std::function<void(const QUrl&)> OpenLink;
    // "Show more" or a double click on a cut bubble; without it a whole-text window opens.
    std::function<void(const QModelIndex&)> ShowWhole;
    // The link under `pos` (view coordinates) in the row laid out by `option`.
    std::optional<QUrl> LinkAt(const QStyleOptionViewItem& option, const QModelIndex& index, const QPoint& pos) const;
    // Whether `pos` is on something a click opens: a link or "Show more".
    bool Clickable(const QStyleOptionViewItem& option, const QModelIndex& index, const QPoint& pos) const;
    // Whether the last mouse release was taken by a link or "Show more" (and not a click on the bubble); resets it.
    bool TakeClickTaken();

    // The layout of the row at `index` in a view of `option.rect.width()` pixels, with `option.font`.
    TLayout doLayout(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    // The text laid out as drawn, for the links (drawn and hit); the caller deletes it.
    static void layoutText(QTextLayout& layout, const TLayout& l, const QFont& font);
    bool m_clickTaken = false;
    static void paintStatus(QPainter* painter, const QStyleOptionViewItem& option, const TLayout& l);
};
