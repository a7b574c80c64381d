#include "ui/ServerItemDelegate.h"

#include "core/AccountHealth.h"
#include "ui/HealthBar.h"

#include <QPainter>

TServerItemDelegate::TServerItemDelegate(TAccountHealth& health, QObject* parent)
    : TListItemDelegate(QStringLiteral("host"), QStringLiteral("username"), parent)
    , m_health(health)
{
}

QString TServerItemDelegate::StateText(const QModelIndex& index) const
{
    return THealthBar::StateText(m_health.State(Field(index, QStringLiteral("id")).toString()));
}

QSize TServerItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = TListItemDelegate::sizeHint(option, index);
    size.rheight() += kStateHeight;
    return size;
}

void TServerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The two lines every item has, in the item's usual height; the state below them.
    QStyleOptionViewItem upper(option);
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
    const QRect dotRect(line.left() + 10, line.top() + (line.height() - dot) / 2 - 3, dot, dot);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(THealthBar::StateColour(state.Phase));
    painter->drawEllipse(dotRect);
    QColor text = selected ? pal.highlightedText().color() : pal.text().color();
    text.setAlpha(190);
    painter->setPen(text);
    painter->setFont(option.font);
    const QRect textRect = line.adjusted(10 + dot + 6, 0, -10, -6);
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(THealthBar::StateText(state), Qt::ElideRight, textRect.width()));
    painter->setPen(pal.mid().color());
    painter->drawLine(line.bottomLeft(), line.bottomRight());
    painter->restore();
}
