/*
 * Paints one row of the chat list from a per-chat summary fetched through the function given at
 * construction. The name fills the upper half and the newest message's first line (or the base's
 * detail) the lower half. A right column holds the time, an unread badge and an optional red mark.
 * The column's width is worked out first so both texts can be elided before it, and colours are
 * passed through Readable against the selected or plain background.
 */
#include "ui/ChatItemDelegate.h"

#include "ui/Contrast.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>

TChatItemDelegate::TChatItemDelegate(TSummaryOf summaryOf, QObject* parent)
    : TListItemDelegate(QStringLiteral("fullname"), QStringLiteral("description"), parent)
    , m_summaryOf(std::move(summaryOf))
{
}

QString TChatItemDelegate::FirstLine(const QString& text)
{
    // The first line that says anything: a message may begin with blank lines.
    // A plain scan: compiling a pattern for every received message showed in profiles.
    const auto isBreak = [](QChar c) {
        return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0x2028) || c == QChar(0x2029);
    };
    qsizetype from = 0;
    // "<=" lets the segment after the final break be tried too; an empty text tries one empty
    // segment and returns empty.
    while (from <= text.size()) {
        qsizetype to = from;
        while (to < text.size() && !isBreak(text.at(to)))
            ++to;
        const QString line = text.mid(from, to - from).simplified();
        if (!line.isEmpty())
            return line;
        // Skips the break itself, so "\r\n" yields an empty segment that the check above passes
        // over: "\r\n\n  Hi   there" gives three empty segments, then "Hi there".
        from = to + 1;
    }
    return {};
}

QString TChatItemDelegate::When(const QVariant& stored, const QDateTime& now)
{
    // A date-time value is used as it is, else its text is parsed as ISO 8601; failing both gives
    // an empty string, which paint leaves undrawn.
    QDateTime at = stored.toDateTime();
    if (!at.isValid())
        at = QDateTime::fromString(stored.toString(), Qt::ISODate);
    if (!at.isValid())
        return {};
    const QLocale locale;
    if (at.date() == now.date())
        return locale.toString(at.time(), QLocale::ShortFormat);
    return locale.toString(at.date(), QLocale::ShortFormat);
}

QString TChatItemDelegate::BadgeText(int unread)
{
    return unread > 99 ? QStringLiteral("99+") : QString::number(unread);
}

TChatSummary TChatItemDelegate::Summary(const QModelIndex& index) const
{
    // Without a summary function or a valid index a default summary is returned; otherwise the
    // row's "id" field, as text, selects the chat.
    if (!m_summaryOf || !index.isValid())
        return {};
    return m_summaryOf(Field(index, QStringLiteral("id")).toString());
}

QString TChatItemDelegate::Detail(const QModelIndex& index) const
{
    const TChatSummary summary = Summary(index);
    // A positive LastId marks a chat with a newest message; without one the base class's detail is
    // shown.
    if (summary.LastId > 0)
        return FirstLine(summary.LastText);
    return TListItemDelegate::Detail(index);
}

void TChatItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const TChatSummary summary = Summary(index);
    painter->save();
    const QRect item = option.rect;
    const QPalette& pal = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(item, selected ? pal.highlight() : pal.base());
    const QColor background = selected ? pal.highlight().color() : pal.base().color();
    const QColor textColour = telvora::ui::Readable(selected ? pal.highlightedText().color() : pal.text().color(), background);
    QRect body = item.adjusted(10, 6, -10, -6);
    const int half = body.height() / 2;

    // The right column: time above, badge below; the texts end before it.
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.9);
    const QString when = summary.LastId > 0 ? When(summary.LastDateTime, QDateTime::currentDateTime()) : QString();
    const QFontMetrics smallMetrics(small);
    int right = smallMetrics.horizontalAdvance(when);
    QString badge;
    int badgeWidth = 0;
    if (summary.Unread > 0) {
        badge = BadgeText(summary.Unread);
        // The count's width plus 12 pixels, but never under its height, so a short count is a
        // circle: height 14 and "5" 7 pixels wide give max(19, 18) = 19.
        badgeWidth = qMax(smallMetrics.horizontalAdvance(badge) + 12, smallMetrics.height() + 4);
        right = qMax(right, badgeWidth);
    }
    // An undelivered message: the red mark stands left of the badge.
    const int markSize = smallMetrics.height() + 4;
    const bool marked = Marked && Marked(index);
    if (marked)
        right = qMax(right, badgeWidth + (badgeWidth > 0 ? 4 : 0) + markSize);
    const int textWidth = body.width() - (right > 0 ? right + 8 : 0);

    QFont main = option.font;
    main.setPointSizeF(main.pointSizeF() * 1.1);
    main.setBold(summary.Unread > 0);
    painter->setFont(main);
    painter->setPen(textColour);
    const QRect top(body.left(), body.top(), textWidth, half);
    painter->drawText(top, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(Text(index).simplified(), Qt::ElideRight, top.width()));

    painter->setFont(option.font);
    QColor detailColour = textColour;
    // Alpha 160 dims the detail; Readable composites it over the background and strengthens it if
    // it falls below the readable ratio.
    detailColour.setAlpha(160);
    detailColour = telvora::ui::Readable(detailColour, background);
    painter->setPen(detailColour);
    const QRect bottom(body.left(), body.top() + half, textWidth, body.height() - half);
    painter->drawText(bottom, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(Detail(index).simplified(), Qt::ElideRight, bottom.width()));

    painter->setFont(small);
    if (!when.isEmpty()) {
        painter->setPen(summary.Unread > 0 && !selected ? telvora::ui::Accent(background) : detailColour);
        painter->drawText(QRect(body.right() - right, body.top(), right, half), Qt::AlignVCenter | Qt::AlignRight,
                          when);
    }
    if (!badge.isEmpty()) {
        const int h = smallMetrics.height() + 4;
        // QRect::right() is left + width - 1, so the +1 ends the pill exactly at body.right(); a
        // radius of half its height rounds the ends fully.
        const QRect pill(body.right() - badgeWidth + 1, body.top() + half + (body.height() - half - h) / 2, badgeWidth,
                         h);
        QPainterPath path;
        path.addRoundedRect(pill, h / 2.0, h / 2.0);
        painter->fillPath(path, telvora::ui::AccentFill());
        painter->setPen(Qt::white);
        QFont bold = small;
        bold.setBold(true);
        painter->setFont(bold);
        painter->drawText(pill, Qt::AlignCenter, badge);
    }

    if (marked) {
        // Left of the badge with a 4 pixel gap, or at the right edge without a badge; the +1 has
        // the pill's reason.
        const int left = body.right() - badgeWidth - (badgeWidth > 0 ? 4 : 0) - markSize + 1;
        PaintMark(painter, QRect(left, body.top() + half + (body.height() - half - markSize) / 2, markSize, markSize),
                  small);
    }

    painter->setPen(pal.mid().color());
    painter->drawLine(item.bottomLeft(), item.bottomRight());
    painter->restore();
}
