/*
 * Paints list rows: an optional group header band, then a larger main line and a dimmer detail
 * line, with an optional red mark at the right. Field resolves each named field on every paint and
 * size query. StartsGroup compares the group value with the previous row's, so sizeHint and paint
 * agree on which rows carry the extra header height. Every text colour is passed through Readable
 * against the background it is drawn on.
 */
#include "ui/ListItemDelegate.h"

#include "ui/Contrast.h"

#include <QApplication>
#include <QListView>
#include <QVBoxLayout>
#include <QPainter>

namespace {
// A row shows one elided line: more characters than fit on any screen only cost shaping time.
constexpr qsizetype kShownChars = 1000;
} // namespace

TListItemDelegate::TListItemDelegate(QString textField, QString detailField, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_textField(std::move(textField))
    , m_detailField(std::move(detailField))
{
}

void TListItemDelegate::AttachTo(QListView& list, QAbstractItemModel& model, QWidget& frame)
{
    list.setObjectName(QStringLiteral("ListView1"));
    list.setItemDelegate(this);
    list.setModel(&model);
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The layout is created on the frame and adding the list to it reparents the list into the
    // frame.
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&list);
}

QVariant TListItemDelegate::Field(const QModelIndex& index, const QString& name)
{
    const QAbstractItemModel* model = index.model();
    if (!model || name.isEmpty())
        return {};
    // Role names are searched first, and only from UserRole up, so built-in roles never match a
    // field name. Column headers are tried next, and a match returns that column's display data in
    // the same row.
    const QHash<int, QByteArray> roles = model->roleNames();
    for (auto it = roles.cbegin(); it != roles.cend(); ++it)
        if (it.key() >= Qt::UserRole && QString::fromUtf8(it.value()).compare(name, Qt::CaseInsensitive) == 0)
            return index.data(it.key());
    for (int c = 0; c < model->columnCount(); ++c)
        if (model->headerData(c, Qt::Horizontal).toString().compare(name, Qt::CaseInsensitive) == 0)
            return index.siblingAtColumn(c).data();
    return {};
}

bool TListItemDelegate::StartsGroup(const QModelIndex& index) const
{
    if (m_groupField.isEmpty() || !index.isValid())
        return false;
    // The first row always has a header, as there is no row before it to compare with.
    if (index.row() == 0)
        return true;
    return Field(index, m_groupField) != Field(index.siblingAtRow(index.row() - 1), m_groupField);
}

QSize TListItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // A row is 56 pixels high, or 84 when a header band sits above it; the width follows the view.
    return {option.rect.width(), kItemHeight + (StartsGroup(index) ? kHeaderHeight : 0)};
}

void TListItemDelegate::PaintMark(QPainter* painter, const QRect& box, const QFont& font)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0xD3, 0x2F, 0x2F));
    painter->drawEllipse(box);
    QFont bold = font;
    bold.setBold(true);
    painter->setFont(bold);
    painter->setPen(Qt::white);
    painter->drawText(box, Qt::AlignCenter, QStringLiteral("!"));
    painter->restore();
}

void TListItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    QRect item = option.rect;
    const QPalette& pal = option.palette;
    if (StartsGroup(index)) {
        const QRect header(item.left(), item.top(), item.width(), kHeaderHeight);
        // A shade off the window's colour, darker on a light palette and lighter on a dark one.
        const QColor band = telvora::ui::IsDark(pal) ? pal.window().color().lighter(130) : pal.window().color().darker(110);
        painter->fillRect(header, band);
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(telvora::ui::Readable(pal.windowText().color(), band));
        painter->drawText(header.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
                          painter->fontMetrics().elidedText(Field(index, m_groupField).toString(), Qt::ElideRight,
                                                            header.width() - 20));
        // The item part starts below the band, so it keeps the same 56 pixels as a row without a
        // header.
        item.setTop(header.bottom() + 1);
    }
    const bool selected = option.state & QStyle::State_Selected;
    painter->fillRect(item, selected ? pal.highlight() : pal.base());
    const QColor background = selected ? pal.highlight().color() : pal.base().color();
    const QColor textColour = telvora::ui::Readable(selected ? pal.highlightedText().color() : pal.text().color(), background);
    // With 6-pixel margins the 56-pixel body is 44 high and half is 22. The mark is then min(18,
    // 22) = 18 pixels, offset by (22 - 18) / 2 = 2 to centre it in the top line.
    QRect body = item.adjusted(10, 6, -10, -6);
    const int half = body.height() / 2;
    if (Marked && Marked(index)) {
        const int size = qMin(18, half);
        const QRect mark(body.right() - size + 1, body.top() + (half - size) / 2, size, size);
        PaintMark(painter, mark, option.font);
        // The texts end 6 pixels left of the mark so they never run under it.
        body.setRight(mark.left() - 6);
    }

    QFont main = option.font;
    main.setPointSizeF(main.pointSizeF() * 1.1);
    painter->setFont(main);
    painter->setPen(textColour);
    const QRect top(body.left(), body.top(), body.width(), half);
    painter->drawText(top, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(Text(index).left(kShownChars).simplified(), Qt::ElideRight, top.width()));

    painter->setFont(option.font);
    QColor detailColour = textColour;
    // Alpha 160 dims the detail line relative to the main text; Readable then adjusts that dimmed
    // colour against the real background.
    detailColour.setAlpha(160);
    detailColour = telvora::ui::Readable(detailColour, background);
    painter->setPen(detailColour);
    const QRect bottom(body.left(), body.top() + half, body.width(), body.height() - half);
    painter->drawText(bottom, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(Detail(index).left(kShownChars).simplified(), Qt::ElideRight, bottom.width()));

    // A separator in the palette's mid colour closes each item at its bottom edge.
    painter->setPen(pal.mid().color());
    painter->drawLine(item.bottomLeft(), item.bottomRight());
    painter->restore();
}
