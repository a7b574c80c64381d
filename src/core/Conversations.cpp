#include "core/Conversations.h"

#include "core/ChatActivity.h"
#include "core/CoreFunctions.h"
#include "core/OutboxSender.h"
#include "core/ReceivedLists.h"
#include "store/Database.h"
#include "base/Error.h"
#include "base/OutsideText.h"

#include <QDateTime>

namespace telvora {

Conversations::Conversations(TChatHistory& history, TOutboxSender& outbox, TChatActivity& activity,
                             TReceivedLists& lists, std::function<void(const QString& line)> log, QObject* parent)
    : QObject(parent)
    , m_history(history)
    , m_outbox(outbox)
    , m_activity(activity)
    , m_lists(lists)
    , m_log(std::move(log))
{
    // A name that comes for a chat already open (its list arrived after it was
    // opened from search or a notification) becomes its title.
    TMemTable& chats = m_lists.Chats;
    const auto retitle = [this](int first, int last) {
        if (!m_chats)
            return;
        const TMemTable& list = m_lists.Chats;
        for (int row = first; row <= last; ++row)
            if (TChatConversation* view = m_chats->Find(list.Value(row, QStringLiteral("id")).toString()))
                view->SetTitle(titleOf(view->ChatID));
    };
    connect(&chats, &QAbstractItemModel::rowsInserted, this,
            [retitle](const QModelIndex&, int first, int last) { retitle(first, last); });
    connect(&chats, &QAbstractItemModel::dataChanged, this,
            [retitle](const QModelIndex& from, const QModelIndex& to) { retitle(from.row(), to.row()); });
}

QString Conversations::titleOf(const QString& chatID) const
{
    // The listed name first, then the chat's topic: never the placeholder while a name is known.
    const int row = m_lists.Chats.IndexOf(QStringLiteral("id"), chatID);
    const QString listed = row >= 0 ? m_lists.Chats.Value(row, QStringLiteral("fullname")).toString() : QString();
    if (!listed.trimmed().isEmpty())
        return listed;
    const QString topic = TReceivedLists::TopicOf(chatID);
    return topic.isEmpty() ? QString() : telvora::text::Isolate(topic);
}

Conversations::~Conversations()
{
    qDeleteAll(findChildren<TChatConversation*>(Qt::FindDirectChildrenOnly));
}

TChatConversation* Conversations::Open(const QString& chatID, const QString& accountID, const QString& title)
{
    if (!m_chats)
        return nullptr;
    if (TChatConversation* view = m_chats->Find(chatID)) {
        // Opened again: it goes to the end, the least recently opened stay first.
        if (m_chats->IndexOf(chatID) != m_chats->Count() - 1) {
            const QString key = m_chats->Key(m_chats->IndexOf(chatID));
            m_chats->Remove(key);
            m_chats->Add(key, view);
        }
        return view;
    }
    // Registered only once its history is loaded: a failed load leaves nothing
    // behind, and the next open tries again.
    auto view = std::make_unique<TChatConversation>();
    view->ChatID = chatID;
    view->MqttID = accountID;
    const QString known = title.trimmed().isEmpty() ? titleOf(chatID) : title;
    if (!known.isEmpty())
        view->SetTitle(known);
    TOutboxSender& outbox = m_outbox;
    view->Bubbles().SetDeliverySource([&outbox](qint64 rowId) { return outbox.State(rowId); });
    Load(chatID, *view);
    view->setParent(this);
    TChatConversation* created = view.release();
    connect(&m_outbox, &TOutboxSender::stateChanged, created, [created](const QString& chat, qint64 rowId, TDelivery) {
        if (chat.compare(created->ChatID, Qt::CaseInsensitive) == 0)
            created->Bubbles().DeliveryChanged(rowId);
    });
    m_chats->Add(chatID, created);
    emit this->created(created);
    // The oldest opened go, never the one on screen (it is among the newest).
    for (int i = 0; i < m_chats->Count() && m_chats->Count() > KeepConversations;) {
        TChatConversation* old = m_chats->Object(i);
        if (old && old->ChatID == m_activity.ShownChat()) {
            ++i;
            continue;
        }
        if (old)
            release(old);
        else
            m_chats->Remove(m_chats->Key(i));
    }
    return created;
}

TChatConversation* Conversations::OpenCurrent()
{
    const TMemTable& chats = m_lists.Chats;
    if (chats.RecNo() < 0)
        return nullptr;
    return Open(chats.FieldByName(QStringLiteral("id")).toString(), chats.FieldByName(QStringLiteral("mqttid")).toString(),
                chats.FieldByName(QStringLiteral("fullname")).toString());
}

TChatConversation* Conversations::OpenByID(const QString& chatID, const QString& accountID)
{
    return Open(chatID, accountID, titleOf(chatID));
}

void Conversations::Load(const QString& chatID, TChatConversation& view)
{
    view.LoadFrom(m_history, chatID);
    view.ScrollToLast();
}

void Conversations::Received(const TIncomingBatch::Message& message, const THistoryRow& row)
{
    stored(message.ChatID, row);
    emit messageReceived(message.AccountID, message.ChatID, message.UserName, message.Text);
}

Conversations::Publication Conversations::PublicationOf(const QString& accountID, const QString& chatID,
                                                        const QString& text, const QString& guid,
                                                        const QString& userName)
{
    // Published on "<chat topic>/<account id>"; the chat id is topic ":" account id.
    const qsizetype at = chatID.indexOf(accountID);
    const QString topic = at < 0 ? chatID : chatID.left(qMax<qsizetype>(0, at - 1));
    const QString json = OrderedJsonObject({
        {QStringLiteral("topic"), topic},
        {QStringLiteral("text"), text},
        {QStringLiteral("guid"), guid},
        {QStringLiteral("username"), userName},
    });
    return {topic + QLatin1Char('/') + accountID, json.toUtf8()};
}

void Conversations::SaveOut(const QString& accountID, const QString& chatID, const QString& text,
                            const QString& userName)
{
    // Refused before anything is stored: such a message could never go out.
    // (A text has at least as many UTF-8 bytes as UTF-16 units: an overlong one
    // is refused without building its payload.)
    const auto tooLarge = [] { return Error(QString::fromLatin1(MessageTooLarge)); };
    if (text.size() > TOutboxSender::MaxPayloadBytes)
        throw tooLarge();
    const QString guid = GetNewID();
    const Publication out = PublicationOf(accountID, chatID, text, guid, userName);
    if (out.Topic.toUtf8().size() > 0xFFFF || out.Payload.size() > TOutboxSender::MaxPayloadBytes)
        throw tooLarge();
    // The row and its outbox entry in one transaction; a refusal raises before anything shows.
    const THistoryRow row = m_outbox.Store(accountID, chatID, text, guid, userName, out.Topic, out.Payload);
    stored(chatID, row);
    m_outbox.SendQueued(accountID);
}

void Conversations::stored(const QString& chatID, const THistoryRow& row)
{
    // A chat not opened has no conversation: it reads the row when it is opened.
    if (TChatConversation* view = m_chats ? m_chats->Find(chatID) : nullptr) {
        TBubbleModel& bubbles = view->Bubbles();
        const int count = bubbles.BubbleCount();
        if (count == 0 || row.Id <= 0 || bubbles.Bubble(count - 1).RowId < row.Id)
            bubbles.Add(TChatConversation::BubbleOf(row));
    }
    m_activity.Stored(chatID, row);
}

void Conversations::ForgetAccount(const QString& accountID, const QString& mqttStr)
{
    m_lists.Forget(accountID, mqttStr);
    if (!m_chats)
        return;
    QList<TChatConversation*> closing;
    for (const auto& entry : *m_chats)
        if (entry.second && entry.second->MqttID.compare(accountID, Qt::CaseInsensitive) == 0)
            closing << entry.second.data();
    for (TChatConversation* conversation : closing) {
        if (m_activity.ShownChat() == conversation->ChatID)
            m_activity.SetShownChat(QString());
        release(conversation);
    }
}

void Conversations::release(TChatConversation* conversation)
{
    m_chats->Remove(conversation->ChatID);
    emit closed(conversation);
    // Later: the signal's receivers and the caller's stack may still hold it.
    conversation->deleteLater();
}

} // namespace telvora
