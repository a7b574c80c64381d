#include "ui/FrChat.h"

#include "core/ChatConversation.h"
#include "ui/BubbleDelegate.h"
#include "ui/ErrorReport.h"
#include "ui/Lang.h"
#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

TFrChat::TFrChat(TChatConversation& conversation, QWidget* parent)
    : QWidget(parent)
    , ChatID(conversation.ChatID)
    , MqttID(conversation.MqttID)
    , m_conversation(&conversation)
    , m_lbChat(new telvora::ui::TElidedLabel)
    , m_back(new QToolButton)
    , m_ksChat(new QWidget)
    , m_bubbles(new QListView)
    , m_edit(new QLineEdit)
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
    m_bubbles->setSelectionMode(QAbstractItemView::NoSelection);
    m_bubbles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_bubbles->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_bubbles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_bubbles->setResizeMode(QListView::Adjust); // bubbles wrap anew when the width changes
    m_edit->setObjectName(QStringLiteral("ksChatEdit"));
    m_send->setObjectName(QStringLiteral("ksChatSendButton"));
    m_send->setAutoDefault(false);
    auto* sendLine = new QHBoxLayout;
    sendLine->setContentsMargins(6, 6, 6, 6);
    sendLine->addWidget(m_edit, 1);
    sendLine->addWidget(m_send);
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
    connect(m_edit, &QLineEdit::returnPressed, this, &TFrChat::SendClick);
    connect(m_back, &QToolButton::clicked, this, &TFrChat::SpeedButton1Click);
    // "Not delivered — click to send again".
    connect(m_bubbles, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (OnRetry && TDelivery(index.data(TBubbleModel::DeliveryRole).toInt()) == TDelivery::Failed)
            OnRetry(*this, index.data(TBubbleModel::RowIdRole).toLongLong());
    });
    connect(&conversation, &TChatConversation::titleChanged, m_lbChat, &telvora::ui::TElidedLabel::SetFullText);
    connect(&conversation, &TChatConversation::scrollToLastRequested, this, &TFrChat::ScrollToLast);
    connect(&conversation, &TChatConversation::scrollToRowRequested, this, &TFrChat::ScrollToRow);
    m_unmark = new QTimer(this);
    m_unmark->setSingleShot(true);
    m_unmark->setInterval(1500);
    connect(m_unmark, &QTimer::timeout, this, [this] {
        if (m_conversation)
            m_conversation->Bubbles().SetHighlight(0);
    });
    QScrollBar* scroll = m_bubbles->verticalScrollBar();
    connect(scroll, &QScrollBar::rangeChanged, this, &TFrChat::scrollRangeChanged);
    connect(scroll, &QScrollBar::valueChanged, this, &TFrChat::scrolled);
}

void TFrChat::SendClick()
{
    if (OnSend)
        OnSend(*this, m_edit->text());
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
    hide();
}

void TFrChat::ScrollToLast()
{
    // After a jump deep into the history the newest bubbles are not held: read them again.
    if (m_conversation && !m_conversation->Bubbles().AtEnd()) {
        try {
            m_conversation->Bubbles().LoadNewest();
        } catch (const std::exception& error) {
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
    }
    m_atBottom = true;
    m_keepFromBottom = -1;
    m_bubbles->scrollToBottom();
}

void TFrChat::ScrollToRow(qint64 rowId)
{
    if (!m_conversation)
        return;
    TBubbleModel& bubbles = m_conversation->Bubbles();
    const int row = bubbles.RowOf(rowId);
    if (row < 0)
        return;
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
    m_unmark->start();
}

void TFrChat::scrollRangeChanged(int min, int max)
{
    Q_UNUSED(min)
    if (m_positioning)
        return;
    QScrollBar* scroll = m_bubbles->verticalScrollBar();
    if (m_keepFromBottom >= 0) {
        // Older bubbles arrived above: the bubble the user was reading stays put.
        const int keep = m_keepFromBottom;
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
    m_atBottom = value >= scroll->maximum();
    if (m_atBottom && m_conversation && !m_conversation->Bubbles().AtEnd()) {
        try {
            // Newer bubbles come in below; the one being read stays where it is.
            m_conversation->Bubbles().FetchNewer();
        } catch (const std::exception& error) {
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
        m_atBottom = false;
    }
    if (value == scroll->minimum() && scroll->maximum() > scroll->minimum() && m_keepFromBottom < 0) {
        const int fromBottom = scroll->maximum() - value;
        try {
            if (m_conversation && m_conversation->Bubbles().FetchOlder())
                m_keepFromBottom = fromBottom;
        } catch (const std::exception& error) {
            // The history could not be read; the bubbles shown stay as they are.
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
    }
}
