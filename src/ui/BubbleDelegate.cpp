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
    const int bubbleWidth = qMin(maxBubble, textSize.width() + 2 * kPadding);
    const int bubbleHeight = qMax(kPicture, textSize.height() + 2 * kPadding);

    const int top = row.top() + kMargin;
    if (l.Left) {
        l.Picture = QRect(row.left() + kMargin, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.right() + 1 + kSpacing, top, bubbleWidth, bubbleHeight);
    } else {
        const int right = row.left() + width - kMargin;
        l.Picture = QRect(right - kPicture, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.left() - kSpacing - bubbleWidth, top, bubbleWidth, bubbleHeight);
    }
    l.Text = l.Bubble.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    l.SizeHint = QSize(width, bubbleHeight + 2 * kMargin);
    return l;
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
    painter->restore();
}
