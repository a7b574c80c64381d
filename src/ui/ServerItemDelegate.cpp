/*
 * A delegate for a server list row. It draws the base two-line item in a shortened rectangle, then
 * adds a state line of kStateHeight pixels below it. The state line holds a coloured dot, an
 * optional TLS tag, the elided state text and a separator. The state comes from TAccountHealth,
 * keyed by the row's "id" field. sizeHint adds the extra height, and helpEvent shows the full,
 * uncut state text as a plain tooltip.
 */
#include "ui/ServerItemDelegate.h"

#include "core/AccountHealth.h"
#include "ui/Contrast.h"
#include "ui/HealthBar.h"
#include "ui/PlainText.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

TServerItemDelegate::TServerItemDelegate(TAccountHealth& health, QObject* parent)
    : TListItemDelegate(QStringLiteral("host"), QStringLiteral("username"), parent)
    , m_health(health)
{
}

QString TServerItemDelegate::StateText(const QModelIndex& index) const
{
    // Looks the account up by the row's "id" field, as paint does.
    return THealthBar::StateText(m_health.State(Field(index, QStringLiteral("id")).toString()));
}

QSize TServerItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = TListItemDelegate::sizeHint(option, index);
    size.rheight() += kStateHeight;
    return size;
}

bool TServerItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    // Every other event, and a tooltip on an invalid index, goes to the base delegate.
    if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid())
        return TListItemDelegate::helpEvent(event, view, option, index);
    // The tooltip stays only while the pointer is over this row's rectangle.
    QToolTip::showText(event->globalPos(), telvora::ui::PlainToolTip(StateText(index)), view->viewport(), option.rect);
    return true;
}

void TServerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The two lines every item has, in the item's usual height; the state below them.
    QStyleOptionViewItem upper(option);
    // The base delegate gets the row minus the state line, so it lays out its two lines as in any
    // other list.
    upper.rect.setHeight(option.rect.height() - kStateHeight);
    TListItemDelegate::paint(painter, upper, index);

    painter->save();
    // Over the separator the item drew under its two lines: the state belongs to them.
    const QRect line(option.rect.left(), upper.rect.bottom(), option.rect.width(), kStateHeight + 1);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& pal = option.palette;
    painter->fillRect(line, selected ? pal.highlight() : pal.base());
    const TAccountHealth::TState state = m_health.State(Field(index, QStringLiteral("id")).toString());
    const int dot = 8;
    // Centred vertically, then raised 3 px. With a line height of 23: (23 - 8) / 2 - 3 = 4 px
    // below the top.
    const QRect dotRect(line.left() + 10, line.top() + (line.height() - dot) / 2 - 3, dot, dot);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(THealthBar::StateColour(state.Phase));
    painter->drawEllipse(dotRect);
    const QColor background = selected ? pal.highlight().color() : pal.base().color();
    QColor text = selected ? pal.highlightedText().color() : pal.text().color();
    // The softened colour is then passed to Readable with the row's background.
    text.setAlpha(190);
    text = telvora::ui::Readable(text, background);
    painter->setFont(option.font);
    // Leaves 10 px, the dot and a 6 px gap on the left and 10 px on the right. Cutting 6 px from
    // the bottom lifts the centre 3 px, matching the dot.
    QRect textRect = line.adjusted(10 + dot + 6, 0, -10, -6);
    if (state.Phase == TAccountHealth::TPhase::Online && state.Secure) {
        // A plain and a TLS account to the same host look alike otherwise.
        QFont small(option.font);
        small.setPointSizeF(small.pointSizeF() * 0.8);
        small.setBold(true);
        const QFontMetrics metrics(small);
        const QString tag = QStringLiteral("TLS");
        const QSize tagSize(metrics.horizontalAdvance(tag) + 8, metrics.height() + 2);
        // Right-aligned to textRect; the +1 is needed because right() lies one pixel inside the
        // width.
        const QRect tagRect(textRect.right() - tagSize.width() + 1,
                            textRect.top() + (textRect.height() - tagSize.height()) / 2, tagSize.width(),
                            tagSize.height());
        painter->setPen(telvora::ui::Readable(THealthBar::StateColour(state.Phase), background));
        painter->setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1 px outline on whole pixels.
        painter->drawRoundedRect(QRectF(tagRect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        painter->setFont(small);
        painter->drawText(tagRect, Qt::AlignCenter, tag);
        painter->setFont(option.font);
        // The state text ends 6 px before the tag.
        textRect.setRight(tagRect.left() - 6);
    }
    painter->setPen(text);
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(THealthBar::StateText(state), Qt::ElideRight, textRect.width()));
    painter->setPen(pal.mid().color());
    // Redraws the separator that the state line covered, now under the state.
    painter->drawLine(line.bottomLeft(), line.bottomRight());
    painter->restore();
}
