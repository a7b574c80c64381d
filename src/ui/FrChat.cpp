/*
 * Shows one chat's bubbles straight from the conversation's model and hands user actions to the
 * owner through the OnSend, OnBack and OnRetry callbacks. Scrolling drives paging: scrolled asks
 * the model for newer bubbles at the bottom and older ones at the top. scrollRangeChanged then
 * places the view, either holding the distance from the bottom kept in m_keepFromBottom or
 * following the end while m_atBottom is set. ScrollToRow and ScrollToLast reset that state, and
 * m_positioning silences both slots while a jump lays out its rows. An event filter on the list
 * and its viewport supplies the bubble context menu and the hand cursor over links.
 */
#include "ui/FrChat.h"

#include "core/ChatConversation.h"
#include "ui/BubbleDelegate.h"
#include "ui/ErrorReport.h"
#include "ui/Lang.h"
#include "ui/Links.h"
#include "ui/MessageEdit.h"
#include "ui/PlainText.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

// The conversation is held through a QPointer, so the timer and scroll paths check it before use;
// ChatID and MqttID are copied once and keep their construction values.
TFrChat::TFrChat(TChatConversation& conversation, QWidget* parent)
    : QWidget(parent)
    , ChatID(conversation.ChatID)
    , MqttID(conversation.MqttID)
    , m_conversation(&conversation)
    , m_lbChat(new telvora::ui::TElidedLabel)
    , m_back(new QToolButton)
    , m_ksChat(new QWidget)
    , m_bubbles(new QListView)
    , m_edit(new TMessageEdit)
    , m_send(new QPushButton(TLang::Text("SEND")))
    , m_delegate(new TBubbleDelegate(this))
{
    setObjectName(QStringLiteral("FrChat"));
    setAutoFillBackground(true);

    auto* toolBar = new QWidget;
    toolBar->setObjectName(QStringLiteral("ToolBar"));
    toolBar->setFixedHeight(40);
    m_back->setObjectName(QStringLiteral("SpeedButton1"));
    m_back->setArrowType(Qt::LeftArrow);
    m_back->setAutoRaise(true);
    // 44 pixels, the same as the tool bar's right margin, so the title's free space is balanced on
    // both sides.
    m_back->setFixedWidth(44);
    m_back->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_lbChat->setObjectName(QStringLiteral("lbChat"));
    m_lbChat->setAlignment(Qt::AlignCenter);
    m_lbChat->SetFullText(conversation.Title());
    auto* bar = new QHBoxLayout(toolBar);
    bar->setContentsMargins(0, 0, 44, 0); // the title centred over the window, not beside the button
    bar->setSpacing(0);
    bar->addWidget(m_back);
    bar->addWidget(m_lbChat, 1);

    m_ksChat->setObjectName(QStringLiteral("ksChat"));
    m_bubbles->setObjectName(QStringLiteral("ksChatBubbles"));
    m_bubbles->setItemDelegate(m_delegate);
    // Bound directly: the model gives older bubbles only when asked by FetchOlder.
    m_bubbles->setModel(&conversation.Bubbles());
    m_bubbles->setAccessibleName(TLang::Text("Messages"));
    m_bubbles->setSelectionMode(QAbstractItemView::NoSelection);
    m_bubbles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_bubbles->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_bubbles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_bubbles->setResizeMode(QListView::Adjust); // bubbles wrap anew when the width changes
    m_edit->setObjectName(QStringLiteral("ksChatEdit"));
    m_send->setObjectName(QStringLiteral("ksChatSendButton"));
    // Enter reaches SendClick through the edit's returnPressed signal, not through a default
    // button.
    m_send->setAutoDefault(false);
    // A click leaves the keys with the edit line: a space typed next must not press SEND again.
    m_send->setFocusPolicy(Qt::TabFocus);
    // SEND starts off because the edit starts empty; each text change turns it on only for
    // non-blank text, the same IsBlank test SendClick makes.
    m_send->setEnabled(false);
    connect(m_edit, &QPlainTextEdit::textChanged, this, [this] { m_send->setEnabled(!m_edit->IsBlank()); });
    // Context menus may reach either the list or its viewport, so both are filtered; eventFilter
    // maps a list position into viewport coordinates.
    m_bubbles->installEventFilter(this);
    m_bubbles->viewport()->installEventFilter(this);
    m_bubbles->viewport()->setMouseTracking(true); // the hand over links
    // The delegate's "Show more" opens the same window as the menu's "Show whole message".
    m_delegate->ShowWhole = [this](const QModelIndex& index) { ShowWholeMessage(index); };
    auto* sendLine = new QHBoxLayout;
    sendLine->setContentsMargins(6, 6, 6, 6);
    sendLine->addWidget(m_edit, 1);
    sendLine->addWidget(m_send, 0, Qt::AlignBottom);
    auto* chat = new QVBoxLayout(m_ksChat);
    chat->setContentsMargins(0, 0, 0, 0);
    chat->setSpacing(0);
    chat->addWidget(m_bubbles, 1);
    chat->addLayout(sendLine);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(m_ksChat, 1);

    connect(m_send, &QPushButton::clicked, this, &TFrChat::SendClick);
    connect(m_edit, &TMessageEdit::returnPressed, this, &TFrChat::SendClick);
    connect(m_back, &QToolButton::clicked, this, &TFrChat::SpeedButton1Click);
    // "Not delivered — click to send again".
    connect(m_bubbles, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (m_delegate->TakeClickTaken())
            return; // a link or "Show more" took it
        // Only a bubble whose DeliveryRole is Failed retries, and the owner gets the history row
        // id rather than the model row, which shifts as pages load above.
        if (OnRetry && TDelivery(index.data(TBubbleModel::DeliveryRole).toInt()) == TDelivery::Failed)
            OnRetry(*this, index.data(TBubbleModel::RowIdRole).toLongLong());
    });
    // Renames and jump requests from the conversation run the same paths as local actions.
    connect(&conversation, &TChatConversation::titleChanged, m_lbChat, &telvora::ui::TElidedLabel::SetFullText);
    connect(&conversation, &TChatConversation::scrollToLastRequested, this, &TFrChat::ScrollToLast);
    connect(&conversation, &TChatConversation::scrollToRowRequested, this, &TFrChat::ScrollToRow);
    // Clears the highlight ScrollToRow sets, 1.5 s after the jump; a new jump restarts the
    // single-shot timer.
    m_unmark = new QTimer(this);
    m_unmark->setSingleShot(true);
    m_unmark->setInterval(1500);
    connect(m_unmark, &QTimer::timeout, this, [this] {
        if (m_conversation)
            m_conversation->Bubbles().SetHighlight(0);
    });
    // Both slots feed the paging logic and return early while m_positioning is set.
    QScrollBar* scroll = m_bubbles->verticalScrollBar();
    connect(scroll, &QScrollBar::rangeChanged, this, &TFrChat::scrollRangeChanged);
    connect(scroll, &QScrollBar::valueChanged, this, &TFrChat::scrolled);
}

void TFrChat::SendClick()
{
    // Focus goes back to the edit even when nothing is sent.
    m_edit->setFocus();
    if (m_edit->IsBlank())
        return;
    // Without an OnSend handler the click only moves focus.
    if (OnSend)
        OnSend(*this, m_edit->text());
}

QMenu* TFrChat::BubbleMenu(const QModelIndex& index, const QUrl& link)
{
    // Parented to this view and deleted on close, so each call builds a fresh menu the caller need
    // not free.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("BubbleMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Persistent, as bubbles may page in or out before the action fires; the action checks isValid
    // first.
    const QPersistentModelIndex bubble(index);
    // Copied now, so "Copy text" still works if the row is gone by the time it is chosen.
    const QString message = index.data(TBubbleModel::MessageRole).toString();
    QAction* copyText = menu->addAction(TLang::Text("Copy text"));
    copyText->setObjectName(QStringLiteral("acCopyText"));
    connect(copyText, &QAction::triggered, this, [message] { QApplication::clipboard()->setText(message); });
    const QList<telvora::ui::TLink> links = telvora::ui::FindLinks(message);
    if (!links.isEmpty()) {
        // A right click on the second link of a two-link message copies that link; the Menu key
        // passes no link, so the first is copied.
        const QString url = (link.isValid() ? link : links.first().Url).toString();
        QAction* copyLink = menu->addAction(TLang::Text("Copy link"));
        copyLink->setObjectName(QStringLiteral("acCopyLink"));
        connect(copyLink, &QAction::triggered, this, [url] { QApplication::clipboard()->setText(url); });
    }
    QAction* whole = menu->addAction(TLang::Text("Show whole message"));
    whole->setObjectName(QStringLiteral("acShowWhole"));
    connect(whole, &QAction::triggered, this, [this, bubble] {
        if (bubble.isValid())
            ShowWholeMessage(bubble);
    });
    return menu;
}

QWidget* TFrChat::ShowWholeMessage(const QModelIndex& index)
{
    // With the conversation gone the title is empty and the window title starts with the dash.
    const QString chat = m_conversation ? m_conversation->Title().trimmed() : QString();
    const QString sender = index.data(TBubbleModel::UserNameRole).toString().trimmed();
    QWidget* window = TBubbleDelegate::WholeTextWindow(index.data(TBubbleModel::TextRole).toString(), this,
                                                       chat + QStringLiteral(" \u2014 ") + sender);
    window->show();
    return window;
}

// Rebuilt with the bubble's current visual rect, so LinkAt and Clickable hit-test where the bubble
// stands now.
QStyleOptionViewItem TFrChat::bubbleOption(const QModelIndex& index) const
{
    QStyleOptionViewItem option;
    option.initFrom(m_bubbles);
    option.widget = m_bubbles;
    option.font = m_bubbles->font();
    option.rect = m_bubbles->visualRect(index);
    return option;
}

bool TFrChat::eventFilter(QObject* watched, QEvent* event)
{
    // Every context menu on the list is consumed here, even over empty space, so the list never
    // shows a menu of its own.
    if (event->type() == QEvent::ContextMenu && (watched == m_bubbles || watched == m_bubbles->viewport())) {
        const auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        QModelIndex index;
        QUrl link;
        QPoint at = menuEvent->globalPos();
        if (menuEvent->reason() == QContextMenuEvent::Mouse) {
            // The event position is relative to whichever widget received it; indexAt needs
            // viewport coordinates.
            const QPoint pos = watched == m_bubbles ? m_bubbles->viewport()->mapFrom(m_bubbles, menuEvent->pos())
                                                    : menuEvent->pos();
            index = m_bubbles->indexAt(pos);
            // On a link, "Copy link" copies that one.
            if (index.isValid())
                link = m_delegate->LinkAt(bubbleOption(index), index, pos).value_or(QUrl());
        } else {
            // The Menu key: the current bubble, else the newest one shown.
            index = m_bubbles->currentIndex();
            const QRect shown = m_bubbles->viewport()->rect();
            if (!index.isValid() || !m_bubbles->visualRect(index).intersects(shown))
                index = m_bubbles->indexAt(QPoint(shown.center().x(), shown.bottom() - TBubbleDelegate::kMargin - 1));
            if (index.isValid())
                at = m_bubbles->viewport()->mapToGlobal(m_bubbles->visualRect(index).intersected(shown).center());
        }
        if (index.isValid())
            BubbleMenu(index, link)->popup(at);
        return true;
    }
    // The hand shows only over a clickable part of a bubble; anywhere else the viewport's cursor
    // is unset.
    if (event->type() == QEvent::MouseMove && watched == m_bubbles->viewport()) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = m_bubbles->indexAt(pos);
        bool hand = false;
        if (index.isValid())
            hand = m_delegate->Clickable(bubbleOption(index), index, pos);
        if (hand)
            m_bubbles->viewport()->setCursor(Qt::PointingHandCursor);
        else
            m_bubbles->viewport()->unsetCursor();
    }
    // Mouse moves are not consumed, so the list still handles them.
    return QWidget::eventFilter(watched, event);
}

void TFrChat::ShowSent()
{
    m_edit->clear();
    // What the user has just written is what they want to see, even if they had scrolled up.
    ScrollToLast();
}

void TFrChat::SpeedButton1Click()
{
    if (OnBack)
        OnBack(*this);
    // OnBack runs while the view is still visible; the hide comes after.
    hide();
}

void TFrChat::ScrollToLast()
{
    // After a jump deep into the history the newest bubbles are not held: read them again.
    if (m_conversation && !m_conversation->Bubbles().AtEnd()) {
        try {
            // Replaces the held rows; a failure is reported and the view still scrolls to the
            // bottom of what is held.
            m_conversation->Bubbles().LoadNewest();
        } catch (const std::exception& error) {
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
    }
    // Set before scrolling, so the range change that loading causes follows the end rather than
    // restoring a held distance.
    m_atBottom = true;
    m_keepFromBottom = -1;
    m_bubbles->scrollToBottom();
}

void TFrChat::ScrollToRow(qint64 rowId)
{
    if (!m_conversation)
        return;
    TBubbleModel& bubbles = m_conversation->Bubbles();
    // A row id not among the held bubbles gives a negative row, and the jump does nothing.
    const int row = bubbles.RowOf(rowId);
    if (row < 0)
        return;
    // With following off, later range changes leave the view on the jumped-to row.
    m_atBottom = false;
    m_keepFromBottom = -1;
    {
        // The stretch just replaced the bubbles: laid out now, while the range
        // shrinks the old position would sit at its end (or start) and page in
        // newer (older) bubbles, and the jump would be measured on rows that moved.
        const QScopedValueRollback<bool> positioning(m_positioning, true);
        m_bubbles->doItemsLayout();
        bubbles.SetHighlight(rowId);
        m_bubbles->scrollTo(bubbles.index(row), QAbstractItemView::PositionAtCenter);
    }
    // The mark lasts 1.5 s, counted from the end of the layout and scroll.
    m_unmark->start();
}

void TFrChat::scrollRangeChanged(int min, int max)
{
    // ScrollToRow is placing the view itself; reacting here would move it again.
    Q_UNUSED(min)
    if (m_positioning)
        return;
    QScrollBar* scroll = m_bubbles->verticalScrollBar();
    // At the top with max 1000, scrolled held a distance of 1000; older bubbles adding 400 pixels
    // give max 1400, and the value becomes 400, leaving the old top bubble where it was.
    if (m_keepFromBottom >= 0) {
        // Older bubbles arrived above: the bubble the user was reading stays put.
        const int keep = m_keepFromBottom;
        // Cleared before setValue, whose valueChanged re-enters scrolled, which only starts
        // another older fetch while this is negative.
        m_keepFromBottom = -1;
        scroll->setValue(max - keep);
    } else if (m_atBottom) {
        // A new message while reading the newest: follow it.
        scroll->setValue(max);
    }
}

void TFrChat::scrolled(int value)
{
    if (m_positioning)
        return;
    QScrollBar* scroll = m_bubbles->verticalScrollBar();
    // Bottom means at the maximum; any value below it ends following.
    m_atBottom = value >= scroll->maximum();
    // At the end of the held rows but not of the history, newer rows are paged in below.
    if (m_atBottom && m_conversation && !m_conversation->Bubbles().AtEnd()) {
        try {
            // Newer bubbles come in below; the one being read stays where it is.
            m_conversation->Bubbles().FetchNewer();
        } catch (const std::exception& error) {
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
        // Cleared so the range change from FetchNewer does not jump to the new maximum;
        // scrollRangeChanged leaves the value as it is.
        m_atBottom = false;
    }
    // Only at the top, only when the list can scroll at all (a list shorter than the view has max
    // equal to min), and only while no older fetch is waiting for its range change.
    if (value == scroll->minimum() && scroll->maximum() > scroll->minimum() && m_keepFromBottom < 0) {
        const int fromBottom = scroll->maximum() - value;
        try {
            // The distance is held only when FetchOlder returns true; otherwise the next range
            // change is handled as usual.
            if (m_conversation && m_conversation->Bubbles().FetchOlder())
                m_keepFromBottom = fromBottom;
        } catch (const std::exception& error) {
            // The history could not be read; the bubbles shown stay as they are.
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
    }
}
