#include "ui/BubbleDelegate.h"

#include "core/BubbleModel.h"
#include "ui/Lang.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

TBubbleDelegate::TBubbleDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

TBubbleDelegate::TLayout TBubbleDelegate::doLayout(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    TLayout l;
    l.Left = TBubbleSide(index.data(TBubbleModel::SideRole).toInt()) == TBubbleSide::Left;
    l.Fill = index.data(TBubbleModel::BubbleColorRole).value<QColor>();
    l.Ink = index.data(TBubbleModel::TextColorRole).value<QColor>();
    // The text separates its lines with CR LF; a lone CR would draw as a glyph.
    l.Lines = DisplayText(index.data(TBubbleModel::TextRole).toString()).replace(QLatin1String("\r\n"), QLatin1String("\n"));

    const QRect row = option.rect;
    const int width = qMax(row.width(), 4 * kPicture);
    // A bubble leaves a quarter of the row free on the far side, so the two directions read apart.
    const int maxBubble = qMax(2 * kPadding + 16, (width - 2 * kMargin - kPicture - kSpacing) * 3 / 4);
    const int maxText = maxBubble - 2 * kPadding;
    const QFontMetrics fm(option.font);
    l.Flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;
    QRect textSize = fm.boundingRect(QRect(0, 0, maxText, 1 << 20), l.Flags, l.Lines);
    if (textSize.width() > maxText) {
        // A word longer than the bubble (a link, a key) would run out of it and over the picture.
        l.Flags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop;
        textSize = fm.boundingRect(QRect(0, 0, maxText, 1 << 20), l.Flags, l.Lines);
    }
    int bubbleWidth = qMin(maxBubble, textSize.width() + 2 * kPadding);
    int statusHeight = 0;
    if (l.Left) {
        l.Delivery = TDelivery(index.data(TBubbleModel::DeliveryRole).toInt());
        statusHeight = fm.height();
        if (l.Delivery == TDelivery::Failed || l.Delivery == TDelivery::Abandoned) {
            // The notice wraps rather than lose its "click to send again" in a narrow window.
            l.StatusText = l.Delivery == TDelivery::Abandoned
                ? TLang::Text(AbandonedText)
                : FailureText(index.data(TBubbleModel::FailureRole).toString(),
                              index.data(TBubbleModel::FinalRole).toBool());
            const int room = qMax(16, maxText - fm.height() - 4);
            const QRect notice = fm.boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWordWrap, l.StatusText);
            statusHeight = qMax(statusHeight, notice.height());
            bubbleWidth = qMin(maxBubble, qMax(bubbleWidth, notice.width() + fm.height() + 4 + 2 * kPadding));
        }
    }
    const int bubbleHeight = qMax(kPicture, textSize.height() + statusHeight + 2 * kPadding);

    const int top = row.top() + kMargin;
    if (l.Left) {
        l.Picture = QRect(row.left() + kMargin, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.right() + 1 + kSpacing, top, bubbleWidth, bubbleHeight);
    } else {
        const int right = row.left() + width - kMargin;
        l.Picture = QRect(right - kPicture, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.left() - kSpacing - bubbleWidth, top, bubbleWidth, bubbleHeight);
    }
    l.Text = l.Bubble.adjusted(kPadding, kPadding, -kPadding, -kPadding - statusHeight);
    if (statusHeight > 0)
        l.Status = QRect(l.Text.left(), l.Text.bottom() + 1, l.Text.width(), statusHeight);
    l.SizeHint = QSize(width, bubbleHeight + 2 * kMargin);
    return l;
}

QString TBubbleDelegate::FailureText(const QString& reason, bool final)
{
    if (reason.isEmpty())
        return TLang::Text(FailedText);
    const QString why = TLang::Text(reason.toUtf8().constData());
    // Sending again cannot help a message that can never go out: no offer to.
    return final ? why : why + QLatin1Char('\n') + TLang::Text(FailedText);
}

QString TBubbleDelegate::DisplayText(const QString& text)
{
    if (text.size() <= DisplayLimit)
        return text;
    qsizetype cut = DisplayLimit;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QLatin1Char('\n') + TLang::Text("… (%1 more characters)").arg(text.size() - cut);
}

QWidget* TBubbleDelegate::WholeTextWindow(const QString& text, QWidget* parent)
{
    auto* window = new QDialog(parent);
    window->setObjectName(QStringLiteral("WholeText"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* memo = new QPlainTextEdit(window);
    memo->setObjectName(QStringLiteral("mmWholeText"));
    memo->setReadOnly(true);
    memo->setUndoRedoEnabled(false);
    memo->setPlainText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(memo);
    if (parent)
        window->resize(parent->window()->size());
    return window;
}

bool TBubbleDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        const QString text = index.data(TBubbleModel::TextRole).toString();
        if (text.size() > DisplayLimit) {
            WholeTextWindow(text, qobject_cast<QWidget*>(parent()))->show();
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

QSize TBubbleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return doLayout(option, index).SizeHint;
}

void TBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const TLayout l = doLayout(option, index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QImage picture = index.data(TBubbleModel::PictureRole).value<QImage>();
    if (!picture.isNull())
        painter->drawImage(l.Picture, picture);
    QPainterPath path;
    path.addRoundedRect(QRectF(l.Bubble), 10, 10);
    painter->fillPath(path, l.Fill);
    painter->setPen(l.Ink);
    painter->setFont(option.font);
    painter->drawText(l.Text, l.Flags, l.Lines);
    if (!l.Status.isEmpty())
        paintStatus(painter, option, l);
    painter->restore();
}

void TBubbleDelegate::paintStatus(QPainter* painter, const QStyleOptionViewItem& option, const TLayout& l)
{
    const int size = qMin(l.Status.height(), QFontMetrics(option.font).height());
    const QRectF mark(l.Status.right() - size + 1, l.Status.top(), size, size);
    const QRectF icon = mark.adjusted(size * 0.15, size * 0.15, -size * 0.15, -size * 0.15);
    QPen pen(l.Ink, qMax(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const auto tick = [&](qreal shift) {
        const QPointF points[] = {{icon.left() + shift, icon.center().y()},
                                  {icon.left() + icon.width() * 0.35 + shift, icon.bottom()},
                                  {icon.right() + shift - icon.width() * 0.2, icon.top()}};
        painter->drawPolyline(points, 3);
    };
    switch (l.Delivery) {
    case TDelivery::Queued:
        painter->drawEllipse(icon);
        painter->drawLine(icon.center(), QPointF(icon.center().x(), icon.top() + icon.height() * 0.2));
        painter->drawLine(icon.center(), QPointF(icon.right() - icon.width() * 0.25, icon.center().y()));
        break;
    case TDelivery::Sent:
        tick(0);
        break;
    case TDelivery::Delivered:
        tick(-icon.width() * 0.25);
        tick(icon.width() * 0.15);
        break;
    case TDelivery::Failed:
    case TDelivery::Abandoned: {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xD3, 0x2F, 0x2F));
        painter->drawEllipse(icon.adjusted(-1, -1, 1, 1));
        painter->setPen(Qt::white);
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->drawText(icon.adjusted(-1, -1, 1, 1), Qt::AlignCenter, QStringLiteral("!"));
        painter->setFont(option.font);
        painter->setPen(l.Ink);
        const QRect text = l.Status.adjusted(0, 0, -size - 4, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, l.StatusText);
        break;
    }
    }
}
