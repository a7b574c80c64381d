/*
 * Draws chat messages as rounded bubbles in an item view. doLayout() works out every rectangle,
 * colour and text of one row from the model's roles and the style option. sizeHint, paint,
 * Clickable and LinkAt each call it afresh, so sizing, drawing and hit-testing use the same
 * geometry. A bubble with links is drawn through a QTextLayout that layoutText() builds, so that
 * link runs can be coloured and found by position; any other bubble is drawn with drawText.
 * editorEvent handles double clicks and left-button releases on "Show more" or on a link, and sets
 * a flag that TakeClickTaken reads and clears.
 */
#include "ui/BubbleDelegate.h"

#include "core/BubbleModel.h"
#include "ui/Contrast.h"
#include "ui/Lang.h"

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QMouseEvent>
#include <QTextLayout>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <QFontMetrics>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <utility>

TBubbleDelegate::TBubbleDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
    , OpenLink([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
}

namespace {

// The fill and ink of a bubble on the view's palette.
void chooseColours(TBubbleDelegate::TLayout& l, const QPalette& palette, const QModelIndex& index)
{
    using namespace telvora::ui;
    // The view's base colour is what the day line is read against.
    l.Background = palette.color(QPalette::Base);
    l.Fill = index.data(TBubbleModel::BubbleColorRole).value<QColor>();
    l.Ink = index.data(TBubbleModel::TextColorRole).value<QColor>();
    const bool outgoing = index.data(TBubbleModel::OutgoingRole).toBool();
    // A bubble is marked when the model gives it a colour other than the default one for its
    // direction.
    const bool marked = l.Fill != TBubbleModel::BubbleColor(outgoing);
    if (!outgoing && !marked && IsDark(palette)) {
        // The light grey of a received bubble would glare on a dark view: a shade of the base instead.
        const QColor base = l.Background;
        const QColor text = palette.color(QPalette::Text);
        // The fill moves 16% of the way from the base towards the text colour, per channel: with a
        // base of 0.1 and a text colour of 0.9, that gives 0.1 + 0.8 × 0.16 = 0.228.
        l.Fill = QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * 0.16f,
                                  base.greenF() + (text.greenF() - base.greenF()) * 0.16f,
                                  base.blueF() + (text.blueF() - base.blueF()) * 0.16f);
        l.Ink = text;
    }
    // Only one of the two colours is adjusted, so the fill of an outgoing default bubble or the
    // ink of any other bubble keeps its value.
    if (ContrastRatio(l.Ink, l.Fill) < kReadable) {
        // The coloured bubble keeps its ink and takes the shade of its colour that reads; a grey one keeps its fill.
        if (outgoing && !marked)
            l.Fill = Readable(l.Fill, l.Ink);
        else
            l.Ink = Readable(l.Ink, l.Fill);
    }
    // Link ink is made readable on the bubble, and the day ink on the background, because the day
    // line lies outside the bubble.
    l.LinkInk = Readable(palette.color(QPalette::Link), l.Fill);
    QColor day = palette.color(QPalette::Text);
    // An alpha of 170 out of 255 dims the day line against the message text.
    day.setAlpha(170);
    l.DayInk = Readable(day, l.Background);
}

} // namespace

TBubbleDelegate::TLayout TBubbleDelegate::doLayout(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    TLayout l;
    // Only left-side bubbles carry a delivery status.
    l.Left = TBubbleSide(index.data(TBubbleModel::SideRole).toInt()) == TBubbleSide::Left;
    chooseColours(l, option.palette, index);
    // The text separates its lines with CR LF; a lone CR would draw as a glyph.
    const QString text = index.data(TBubbleModel::TextRole).toString();
    // The text is cut first and only then normalised, so the "more characters" notice is part of
    // what is laid out.
    l.Lines = DisplayText(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Links in the message only: the date and the sender's name above it are no place for one.
    const qsizetype body = l.Lines.indexOf(QLatin1String("\n\n"));
    for (const telvora::ui::TLink& link : telvora::ui::FindLinks(l.Lines))
        if (body >= 0 && link.Start >= body + 2)
            l.Links.append(link);
    // The cut is judged on the raw text, the same test that DisplayText and the double click use.
    const bool cut = text.size() > DisplayLimit;

    QRect row = option.rect;
    const QFontMetrics fm(option.font);
    // The first row never gets a day line; other rows get one only when both days are known and
    // they differ.
    if (index.row() > 0) {
        const QDate day = DayOf(index.data(TBubbleModel::DateTimeRole));
        const QDate before = DayOf(index.siblingAtRow(index.row() - 1).data(TBubbleModel::DateTimeRole));
        if (day.isValid() && before.isValid() && day != before) {
            // A valid `Today` is used in place of the clock, so the wording does not depend on
            // when the view paints.
            l.DayText = DayText(day, Today.isValid() ? Today : QDate::currentDate());
            // The day line takes its height out of the row, and the bubble starts below it.
            l.Day = QRect(row.left(), row.top() + kMargin, qMax(row.width(), 4 * kPicture), fm.height() + kMargin);
            row.setTop(l.Day.bottom() + 1);
        }
    }
    const int width = qMax(row.width(), 4 * kPicture);
    // A bubble leaves a quarter of the row free on the far side, so the two directions read apart.
    const int maxBubble = qMax(2 * kPadding + 16, (width - 2 * kMargin - kPicture - kSpacing) * 3 / 4);
    const int maxText = maxBubble - 2 * kPadding;
    l.Flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;
    // A height of 1 << 20 leaves the measurement unlimited downwards, so only the width constrains
    // it.
    QRect textSize = fm.boundingRect(QRect(0, 0, maxText, 1 << 20), l.Flags, l.Lines);
    // A measured width beyond `maxText` means some word could not be broken at a space.
    if (textSize.width() > maxText) {
        // A word longer than the bubble (a link, a key) would run out of it and over the picture.
        l.Flags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop;
        textSize = fm.boundingRect(QRect(0, 0, maxText, 1 << 20), l.Flags, l.Lines);
    }
    // A short message gets a bubble only as wide as its text.
    int bubbleWidth = qMin(maxBubble, textSize.width() + 2 * kPadding);
    const QString more = TLang::Text("Show more");
    const int moreHeight = cut ? fm.height() : 0;
    // A cut message's bubble is wide enough for "Show more".
    if (cut)
        bubbleWidth = qMin(maxBubble, qMax(bubbleWidth, fm.horizontalAdvance(more) + 2 * kPadding));
    int statusHeight = 0;
    if (l.Left) {
        // Right-side bubbles keep Delivery at its default and have no status line.
        l.Delivery = TDelivery(index.data(TBubbleModel::DeliveryRole).toInt());
        statusHeight = fm.height();
        if (l.Delivery == TDelivery::Failed || l.Delivery == TDelivery::Abandoned) {
            // The notice wraps rather than lose its "click to send again" in a narrow window.
            l.StatusText = l.Delivery == TDelivery::Abandoned
                ? TLang::Text(AbandonedText)
                : FailureText(index.data(TBubbleModel::FailureRole).toString(),
                              index.data(TBubbleModel::FinalRole).toBool());
            // The notice's width leaves room for the icon, which is one line high, and a 4-pixel
            // gap, as paintStatus leaves them.
            const int room = qMax(16, maxText - fm.height() - 4);
            const QRect notice = fm.boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWordWrap, l.StatusText);
            statusHeight = qMax(statusHeight, notice.height());
            // The bubble widens, up to `maxBubble`, to hold the wrapped notice and the icon side
            // by side.
            bubbleWidth = qMin(maxBubble, qMax(bubbleWidth, notice.width() + fm.height() + 4 + 2 * kPadding));
        }
    }
    // A bubble is never shorter than the picture beside it.
    const int bubbleHeight = qMax(kPicture, textSize.height() + moreHeight + statusHeight + 2 * kPadding);

    const int top = row.top() + kMargin;
    if (l.Left) {
        l.Picture = QRect(row.left() + kMargin, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.right() + 1 + kSpacing, top, bubbleWidth, bubbleHeight);
    } else {
        // A right-side bubble is placed leftwards from the row's right edge, ending at its
        // picture.
        const int right = row.left() + width - kMargin;
        l.Picture = QRect(right - kPicture, top, kPicture, kPicture);
        l.Bubble = QRect(l.Picture.left() - kSpacing - bubbleWidth, top, bubbleWidth, bubbleHeight);
    }
    // The text area excludes the "Show more" and status lines at the bottom of the bubble.
    l.Text = l.Bubble.adjusted(kPadding, kPadding, -kPadding, -kPadding - statusHeight - moreHeight);
    if (cut)
        l.More = QRect(l.Text.left(), l.Text.bottom() + 1, qMin(l.Text.width(), fm.horizontalAdvance(more)), moreHeight);
    if (statusHeight > 0)
        l.Status = QRect(l.Text.left(), l.Text.bottom() + 1 + moreHeight, l.Text.width(), statusHeight);
    // The hint's width is at least 4 pictures, and its height includes the day line with its
    // margin.
    l.SizeHint = QSize(width, bubbleHeight + 2 * kMargin + (l.Day.isEmpty() ? 0 : l.Day.height() + kMargin));
    return l;
}

QString TBubbleDelegate::FailureText(const QString& reason, bool final)
{
    // With no reason given, only the generic failure text is shown.
    if (reason.isEmpty())
        return TLang::Text(FailedText);
    // The stored reason is used as a key to translate.
    const QString why = TLang::Text(reason.toUtf8().constData());
    // Sending again cannot help a message that can never go out: no offer to.
    return final ? why : why + QLatin1Char('\n') + TLang::Text(FailedText);
}

QString TBubbleDelegate::DisplayText(const QString& text)
{
    // The display text keeps DisplayLimit characters and reports the rest.
    if (text.size() <= DisplayLimit)
        return text;
    qsizetype cut = DisplayLimit;
    // Avoids splitting a surrogate pair. For example, with a text 10 longer than the limit and a
    // high surrogate as the last kept unit, the cut moves back one and reports "11 more
    // characters".
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QLatin1Char('\n') + TLang::Text("… (%1 more characters)").arg(text.size() - cut);
}

QString TBubbleDelegate::DayText(const QDate& day, const QDate& today)
{
    if (day == today)
        return TLang::Text("Today");
    if (day == today.addDays(-1))
        return TLang::Text("Yesterday");
    // Older days use the long date format of the default locale.
    return QLocale().toString(day, QLocale::LongFormat);
}

QDate TBubbleDelegate::DayOf(const QVariant& stored)
{
    // The stored value may be a QDateTime or an ISO string; anything else gives an invalid date,
    // and with it no day line.
    QDateTime at = stored.typeId() == QMetaType::QDateTime ? stored.toDateTime() : QDateTime();
    if (!at.isValid() && stored.typeId() == QMetaType::QString)
        at = QDateTime::fromString(stored.toString(), Qt::ISODate);
    // Converting to local time makes the day line follow the user's time zone.
    return at.isValid() ? at.toLocalTime().date() : QDate();
}

QWidget* TBubbleDelegate::WholeTextWindow(const QString& text, QWidget* parent, const QString& title)
{
    auto* window = new QDialog(parent);
    window->setObjectName(QStringLiteral("WholeText"));
    // The window deletes itself when closed, so the caller does not need to keep it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (!title.isEmpty())
        window->setWindowTitle(title);
    auto* memo = new QPlainTextEdit(window);
    memo->setObjectName(QStringLiteral("mmWholeText"));
    memo->setReadOnly(true);
    memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    memo->setUndoRedoEnabled(false);
    memo->setPlainText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(memo);
    // Without a parent, the window keeps its default size.
    if (parent)
        window->resize(parent->window()->size());
    return window;
}

bool TBubbleDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    // A ShowWhole handler takes precedence; without one, the window gets the delegate's parent,
    // which is null when that parent is not a widget.
    const auto showWhole = [&] {
        if (ShowWhole)
            ShowWhole(index);
        else
            WholeTextWindow(index.data(TBubbleModel::TextRole).toString(), qobject_cast<QWidget*>(parent()))->show();
    };
    if (event->type() == QEvent::MouseButtonDblClick) {
        const QString text = index.data(TBubbleModel::TextRole).toString();
        // A double click opens the whole text only of a message that was cut; other double clicks
        // go on to the base class.
        if (text.size() > DisplayLimit) {
            showWhole();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QPoint pos = mouse->position().toPoint();
            // The click is acted on at release. "Show more" is tested before links, though the two
            // areas lie apart, one in the text and one below it.
            if (doLayout(option, index).More.contains(pos)) {
                // The flag records that the delegate used this click, for whoever calls
                // TakeClickTaken next.
                m_clickTaken = true;
                showWhole();
                return true;
            }
            if (const std::optional<QUrl> url = LinkAt(option, index, pos)) {
                m_clickTaken = true;
                if (OpenLink)
                    OpenLink(*url);
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool TBubbleDelegate::Clickable(const QStyleOptionViewItem& option, const QModelIndex& index, const QPoint& pos) const
{
    return doLayout(option, index).More.contains(pos) || LinkAt(option, index, pos).has_value();
}

bool TBubbleDelegate::TakeClickTaken()
{
    // Reading the flag clears it, so each taken click is reported once.
    return std::exchange(m_clickTaken, false);
}

void TBubbleDelegate::layoutText(QTextLayout& layout, const TLayout& l, const QFont& font)
{
    // Drawn text breaks at '\n'; a layout breaks at the line separator (one character as well).
    QString lines = l.Lines;
    // The replacement keeps the string's length, so the link offsets still index the right
    // characters.
    lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(lines);
    layout.setFont(font);
    QTextOption wrap(Qt::AlignLeft);
    // The wrap mode follows the one doLayout chose, so the lines break where the measured text
    // broke.
    wrap.setWrapMode((l.Flags & Qt::TextWrapAnywhere) ? QTextOption::WrapAnywhere : QTextOption::WordWrap);
    layout.setTextOption(wrap);
    QList<QTextLayout::FormatRange> formats;
    for (const telvora::ui::TLink& link : l.Links) {
        QTextCharFormat format;
        format.setForeground(l.LinkInk);
        format.setFontUnderline(true);
        // Link runs get the link ink and an underline over the base font.
        formats.append({int(link.Start), int(link.Length), format});
    }
    layout.setFormats(formats);
    layout.beginLayout();
    qreal y = 0;
    // Lines are stacked from y = 0, each as wide as the text area; positions are relative to its
    // top-left corner.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(l.Text.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

std::optional<QUrl> TBubbleDelegate::LinkAt(const QStyleOptionViewItem& option, const QModelIndex& index,
                                            const QPoint& pos) const
{
    const TLayout l = doLayout(option, index);
    // Without links, or outside the text area, there is no need to lay out the text.
    if (l.Links.isEmpty() || !l.Text.contains(pos))
        return std::nullopt;
    QTextLayout layout;
    layoutText(layout, l, option.font);
    // The point is made relative to the text's origin, where paint draws the layout.
    const QPointF at = pos - l.Text.topLeft();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (at.y() < line.y() || at.y() >= line.y() + line.height())
            continue;
        // A point to the right of a line's last character hits no link, even though xToCursor
        // would return that character.
        if (at.x() > line.naturalTextWidth())
            return std::nullopt;
        // The character under the point is looked up in the link ranges.
        const int cursor = line.xToCursor(at.x(), QTextLine::CursorOnCharacter);
        for (const telvora::ui::TLink& link : l.Links)
            if (cursor >= link.Start && cursor < link.Start + link.Length)
                return link.Url;
        return std::nullopt;
    }
    return std::nullopt;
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
    // A row without a picture leaves that area blank.
    if (!picture.isNull())
        painter->drawImage(l.Picture, picture);
    QPainterPath path;
    path.addRoundedRect(QRectF(l.Bubble), 10, 10);
    painter->fillPath(path, l.Fill);
    if (!l.Day.isEmpty()) {
        painter->setPen(l.DayInk);
        painter->setFont(option.font);
        painter->drawText(l.Day, Qt::AlignCenter, l.DayText);
    }
    painter->setPen(l.Ink);
    painter->setFont(option.font);
    // With links, the layout is drawn clipped to the text area, so it cannot paint outside the
    // rectangle that doLayout measured.
    if (l.Links.isEmpty()) {
        painter->drawText(l.Text, l.Flags, l.Lines);
    } else {
        QTextLayout layout;
        layoutText(layout, l, option.font);
        painter->save();
        painter->setClipRect(l.Text);
        layout.draw(painter, l.Text.topLeft());
        painter->restore();
    }
    if (!l.More.isEmpty()) {
        QFont link = option.font;
        link.setUnderline(true);
        painter->setFont(link);
        painter->setPen(l.LinkInk);
        // "Show more" is underlined in the link ink, then the plain font is set back for the
        // status.
        painter->drawText(l.More, Qt::AlignLeft | Qt::AlignVCenter, TLang::Text("Show more"));
        painter->setFont(option.font);
    }
    if (!l.Status.isEmpty())
        paintStatus(painter, option, l);
    painter->restore();
}

void TBubbleDelegate::paintStatus(QPainter* painter, const QStyleOptionViewItem& option, const TLayout& l)
{
    // The icon is as tall as one line of the font, since the status rectangle is never shorter.
    const int size = qMin(l.Status.height(), QFontMetrics(option.font).height());
    // The icon sits at the right end of the status line.
    const QRectF mark(l.Status.right() - size + 1, l.Status.top(), size, size);
    const QRectF icon = mark.adjusted(size * 0.15, size * 0.15, -size * 0.15, -size * 0.15);
    // The stroke scales with the icon, but is never thinner than 1.5.
    QPen pen(l.Ink, qMax(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // One tick is a polyline that can be shifted sideways; Delivered draws two ticks, offset from
    // each other.
    const auto tick = [&](qreal shift) {
        const QPointF points[] = {{icon.left() + shift, icon.center().y()},
                                  {icon.left() + icon.width() * 0.35 + shift, icon.bottom()},
                                  {icon.right() + shift - icon.width() * 0.2, icon.top()}};
        painter->drawPolyline(points, 3);
    };
    switch (l.Delivery) {
    // Queued draws a clock face: a circle with two hands.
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
        // Failed and abandoned messages show a red disc with "!", slightly larger than the icon,
        // followed by the wrapped notice.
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
        // The notice ends before the icon and its 4-pixel gap, matching the room that doLayout
        // measured.
        const QRect text = l.Status.adjusted(0, 0, -size - 4, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, l.StatusText);
        break;
    }
    }
}
