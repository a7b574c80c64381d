#include "core/BubbleModel.h"

#include <QCoreApplication>

#include <algorithm>

#include "core/CoreFunctions.h"
#include "base/OutsideText.h"

#include <QPainter>
#include <QPainterPath>

namespace {

// A head and shoulders, drawn once per direction; no image files to ship.
QImage drawUserFigure(QColor color)
{
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(7.5, 2.5, 9, 9));
    QPainterPath shoulders;
    shoulders.moveTo(3, 23);
    shoulders.cubicTo(3, 14, 21, 14, 21, 23);
    shoulders.closeSubpath();
    p.drawPath(shoulders);
    return image;
}

} // namespace

TBubbleModel::TBubbleModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void TBubbleModel::SetPageSource(TPageSource source)
{
    // Whether the start is held stays as the last page told, so the source may
    // come before or after the newest page.
    m_source = std::move(source);
}

void TBubbleModel::LoadNewest()
{
    // Asked before the reset begins, so a failing source leaves the model whole.
    ShowNewest(m_source ? m_source(0, WindowSize) : QList<TBubble>());
}

void TBubbleModel::ShowNewest(QList<TBubble> newest)
{
    const bool atStart = newest.size() < WindowSize;
    if (m_updating == 0)
        beginResetModel();
    m_bubbles = std::move(newest);
    m_first = 0;
    m_atStart = atStart;
    m_atEnd = true;
    if (m_updating == 0)
        endResetModel();
}

bool TBubbleModel::FetchOlder()
{
    if (m_updating > 0)
        return false;
    if (m_first > 0) {
        const int n = qMin(WindowSize, m_first);
        beginInsertRows({}, 0, n - 1);
        m_first -= n;
        endInsertRows();
        return true;
    }
    if (m_atStart || !m_source)
        return false;
    // A held bubble without its history row cannot say where the older ones end;
    // asking before row 0 would bring the newest page again.
    const qint64 before = m_bubbles.isEmpty() ? 0 : m_bubbles.first().RowId;
    if (!m_bubbles.isEmpty() && before <= 0)
        return false;
    QList<TBubble> page = m_source(before, WindowSize);
    if (page.size() < WindowSize)
        m_atStart = true;
    if (page.isEmpty())
        return false;
    const int n = int(page.size());
    beginInsertRows({}, 0, n - 1);
    // Prepending from the newest down: the list keeps room at its front, so
    // each page costs its own size, not the size of what is already held.
    for (int i = n - 1; i >= 0; --i)
        m_bubbles.prepend(std::move(page[i]));
    endInsertRows();
    return true;
}

void TBubbleModel::ShowAround(QList<TBubble> around, bool atStart, bool atEnd)
{
    if (m_updating == 0)
        beginResetModel();
    m_bubbles = std::move(around);
    m_first = 0;
    m_atStart = atStart;
    m_atEnd = atEnd;
    if (m_updating == 0)
        endResetModel();
}

bool TBubbleModel::FetchNewer()
{
    if (m_updating > 0 || AtEnd() || m_bubbles.isEmpty())
        return false;
    QList<TBubble> page = m_newer(m_bubbles.last().RowId, WindowSize);
    if (page.size() < WindowSize)
        m_atEnd = true;
    if (page.isEmpty())
        return false;
    const int row = rowCount();
    beginInsertRows({}, row, row + int(page.size()) - 1);
    m_bubbles.append(std::move(page));
    endInsertRows();
    return true;
}

void TBubbleModel::SetHighlight(qint64 rowId)
{
    const qint64 was = m_highlight;
    m_highlight = rowId;
    for (qint64 id : {was, rowId}) {
        const int row = id > 0 ? RowOf(id) : -1;
        if (row >= 0)
            emit dataChanged(index(row), index(row), {BubbleColorRole, Qt::BackgroundRole});
    }
}

int TBubbleModel::RowOf(qint64 rowId) const
{
    for (int i = m_first; i < int(m_bubbles.size()); ++i)
        if (m_bubbles[i].RowId == rowId)
            return i - m_first;
    return -1;
}

void TBubbleModel::BeginUpdate()
{
    if (m_updating++ == 0)
        beginResetModel();
}

void TBubbleModel::EndUpdate()
{
    if (m_updating == 0)
        return;
    if (--m_updating == 0) {
        m_first = qMax(0, int(m_bubbles.size()) - WindowSize);
        endResetModel();
        dropOldest();
    }
}

void TBubbleModel::Add(TBubble bubble)
{
    // Newer rows than the stretch shown come in order through FetchNewer.
    if (!AtEnd())
        return;
    if (m_updating > 0) {
        m_bubbles.append(std::move(bubble));
        return;
    }
    const int row = rowCount();
    beginInsertRows({}, row, row);
    m_bubbles.append(std::move(bubble));
    endInsertRows();
    dropOldest();
}

void TBubbleModel::dropOldest()
{
    const int excess = int(m_bubbles.size()) - HeldLimit;
    // Only what the history can give back: the new oldest bubble must know its row.
    if (excess <= 0 || !m_source || m_bubbles.at(excess).RowId <= 0)
        return;
    const int unseen = qMin(m_first, excess);
    m_bubbles.remove(0, unseen);
    m_first -= unseen;
    if (const int seen = excess - unseen; seen > 0) {
        beginRemoveRows({}, 0, seen - 1);
        m_bubbles.remove(0, seen);
        endRemoveRows();
    }
    m_atStart = false;
}

QString TBubbleModel::BubbleText(const TBubble& bubble)
{
    static const QString crlf = QStringLiteral("\r\n");
    return DateTimeStr(bubble.DateTime) + crlf + telvora::text::Isolate(bubble.UserName) + crlf + crlf + bubble.Text;
}

QColor TBubbleModel::BubbleColor(bool outgoing)
{
    return QColor::fromRgba(outgoing ? 0xFF1E90FFu : 0xFFDDDDDDu);
}

QColor TBubbleModel::TextColor(bool outgoing)
{
    return QColor::fromRgba(outgoing ? 0xFFFFFFFFu : 0xFF000000u);
}

TBubbleSide TBubbleModel::Side(bool outgoing)
{
    // Outgoing messages stand on the left, received ones on the right.
    return outgoing ? TBubbleSide::Left : TBubbleSide::Right;
}

QImage TBubbleModel::Picture(bool outgoing)
{
    static const QImage out = drawUserFigure(QColor::fromRgba(0xFF1E90FFu));
    static const QImage in = drawUserFigure(QColor::fromRgba(0xFF808080u));
    return outgoing ? out : in;
}

int TBubbleModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_bubbles.size()) - m_first;
}

QVariant TBubbleModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const TBubble& b = m_bubbles[m_first + index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return BubbleText(b);
    case SideRole:
        return int(Side(b.Outgoing));
    case Qt::BackgroundRole:
    case BubbleColorRole:
        // A message the user jumped to stands out for a moment.
        return m_highlight > 0 && b.RowId == m_highlight ? QColor::fromRgba(0xFFFFD54Fu) : BubbleColor(b.Outgoing);
    case Qt::ForegroundRole:
    case TextColorRole:
        return m_highlight > 0 && b.RowId == m_highlight ? QColor(Qt::black) : TextColor(b.Outgoing);
    case Qt::DecorationRole:
    case PictureRole:
        return Picture(b.Outgoing);
    case OutgoingRole:
        return b.Outgoing;
    case DeliveryRole:
        return int(b.Outgoing && m_delivery ? m_delivery(b.RowId).State : TDelivery::Delivered);
    case FailureRole:
        return b.Outgoing && m_delivery ? m_delivery(b.RowId).Reason : QString();
    case FinalRole:
        return b.Outgoing && m_delivery && m_delivery(b.RowId).Final;
    case RowIdRole:
        return b.RowId;
    case Qt::AccessibleTextRole:
        return SpokenText(b);
    case MessageRole:
        return b.Text;
    case UserNameRole:
        return b.UserName;
    case DateTimeRole:
        return b.DateTime;
    default:
        return {};
    }
}

QString TBubbleModel::SpokenText(const TBubble& bubble)
{
    // What a screen reader says for the bubble: who, when, then the words, in
    // the interface's language (the window's translator answers this context).
    const QDateTime when = bubble.DateTime.toDateTime();
    const QString time = when.isValid() ? when.toString(QStringLiteral("HH:mm")) : bubble.DateTime.toString();
    if (bubble.Outgoing)
        return QCoreApplication::translate("telvora", "Sent by you, %1: %2").arg(time, bubble.Text);
    return QCoreApplication::translate("telvora", "From %1, %2: %3")
        .arg(telvora::text::Isolate(bubble.UserName), time, bubble.Text);
}

QHash<int, QByteArray> TBubbleModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(TextRole, "text");
    names.insert(SideRole, "side");
    names.insert(BubbleColorRole, "bubbleColor");
    names.insert(TextColorRole, "textColor");
    names.insert(PictureRole, "picture");
    names.insert(OutgoingRole, "outgoing");
    names.insert(DeliveryRole, "delivery");
    names.insert(RowIdRole, "rowId");
    names.insert(FailureRole, "failure");
    names.insert(MessageRole, "message");
    names.insert(UserNameRole, "userName");
    names.insert(DateTimeRole, "dateTime");
    names.insert(FinalRole, "final");
    return names;
}


void TBubbleModel::DeliveryChanged(qint64 rowId)
{
    if (rowId <= 0 || m_updating > 0)
        return;
    // Row ids grow with the bubbles (oldest first), so look the row up by
    // halving; bubbles without a row id (0) break the order, then scan.
    const auto byId = [](const TBubble& b, qint64 id) { return b.RowId < id; };
    auto it = std::lower_bound(m_bubbles.cbegin() + m_first, m_bubbles.cend(), rowId, byId);
    if (it == m_bubbles.cend() || it->RowId != rowId)
        it = std::find_if(m_bubbles.cbegin() + m_first, m_bubbles.cend(),
                          [rowId](const TBubble& b) { return b.RowId == rowId; });
    if (it == m_bubbles.cend())
        return;
    const QModelIndex at = index(int(it - m_bubbles.cbegin()) - m_first);
    emit dataChanged(at, at, {DeliveryRole, FailureRole, FinalRole});
}
