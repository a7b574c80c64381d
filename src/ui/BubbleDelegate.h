#pragma once

#include "core/BubbleModel.h"

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

// Draws one chat bubble per row of a bubble model: the user picture at the
// outer edge, the bubble beside it in its colour, the text wrapped inside.
// All geometry comes from `doLayout`, which needs no painter, so the layout by
// direction is testable without pixels.
//
// A bubble draws at most DisplayLimit characters of its text and a note of how
// many were left out: laying out megabytes of text per row would hold the
// window for seconds. A double click on such a bubble shows the whole text.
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
    // A window with the whole text of a bubble, read-only, deleted on close; shown by the caller.
    static QWidget* WholeTextWindow(const QString& text, QWidget* parent);

    // The layout of the row at `index` in a view of `option.rect.width()` pixels, with `option.font`.
    TLayout doLayout(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    static void paintStatus(QPainter* painter, const QStyleOptionViewItem& option, const TLayout& l);
};
