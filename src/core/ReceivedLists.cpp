/*
 * Keeps the infos and chat lists received per account in two TMemTables and, when a store is set
 * and open, mirrors them to TKnownLists. An info goes into its table at once, but its store write
 * waits in m_unkept until the single-shot m_keep timer fires or KeepInfosNow runs, so a burst
 * becomes one write. A chat list is written to the store whole as it arrives. LoadKnown rebuilds
 * the tables at start from the store, limited to the accounts passed in, and adds the chats only
 * the history knows. Every change ends in Changed for the account, and Forget drops an account
 * from the tables, the pending writes and the store.
 */
#include "core/ReceivedLists.h"

#include "core/MessageRouter.h"
#include "base/Error.h"
#include "base/OutsideText.h"
#include "store/KnownLists.h"

#include <QSet>

namespace {

// ID is the lookup key (the info id followed by the account's MqttStr), so the same info id from
// two accounts gives two rows. MQTTID holds the trimmed MqttStr, which Forget removes by.
TFieldDefs infoFields()
{
    return {
        {QStringLiteral("ID"), TFieldKind::String, 255, false},
        {QStringLiteral("InfoID"), TFieldKind::String, 255, false},
        {QStringLiteral("Info"), TFieldKind::LongText, 0, false},
        {QStringLiteral("Caption"), TFieldKind::LongText, 0, false},
        {QStringLiteral("begin"), TFieldKind::DateTime, 0, false},
        {QStringLiteral("end"), TFieldKind::DateTime, 0, false},
        {QStringLiteral("MQTTID"), TFieldKind::String, 255, false},
    };
}

// Chat rows are keyed by `id`; `mqttid` holds the account id, not its MqttStr, and `fullname` is
// the title Search shows for a chat hit.
TFieldDefs chatFields()
{
    return {
        {QStringLiteral("id"), TFieldKind::String, 255, false},
        {QStringLiteral("name"), TFieldKind::String, 255, false},
        {QStringLiteral("topic"), TFieldKind::String, 255, false},
        {QStringLiteral("description"), TFieldKind::LongText, 0, false},
        {QStringLiteral("fullname"), TFieldKind::String, 255, false},
        {QStringLiteral("mqttid"), TFieldKind::String, 255, false},
    };
}

} // namespace

TReceivedLists::TReceivedLists()
    : Infos(infoFields())
    , Chats(chatFields())
{
    // Single shot and coarse: the delay only groups writes, so its exact length does not matter.
    m_keep.setSingleShot(true);
    m_keep.setTimerType(Qt::CoarseTimer);
    m_keep.setInterval(KeepInfosMs);
    QObject::connect(&m_keep, &QTimer::timeout, [this] { KeepInfosNow(); });
}

void TReceivedLists::KeepInfosNow()
{
    // Stopping first means a manual call leaves no pending timeout to run a second, empty write.
    m_keep.stop();
    // Without an open store, the pending infos stay in m_unkept for a later call.
    if (m_unkept.isEmpty() || !m_store || !m_store->IsOpen())
        return;
    // The list is emptied before the write, so a batch that PutInfos refuses is only logged, never
    // retried.
    const QList<TKnownLists::InfoAt> infos = std::exchange(m_unkept, {});
    try {
        m_store->PutInfos(infos);
    } catch (const telvora::Error& e) {
        // Shown all the same; the next start shows the last infos that were kept.
        if (Log)
            Log(QStringLiteral("The received infos could not be kept: ") + e.message());
    }
}

QString TReceivedLists::TopicOf(const QString& chatID)
{
    // Splits at the last colon, so a topic that holds colons keeps them: "a:b:acc" gives "a:b".
    const qsizetype colon = chatID.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? chatID : chatID.left(colon);
}

void TReceivedLists::putInfo(const QString& mqttStr, const QString& id, const QString& text, const QString& caption)
{
    // For id "7" and mqttStr "h:1883(u)" the key is "7h:1883(u)". The untrimmed string is used
    // here, while MQTTID gets the trimmed one.
    const QString key = id + mqttStr;
    TMemTable& t = Infos;
    // A known key is edited, otherwise a row is appended, so the same info received again replaces
    // its text and caption.
    if (t.Locate(QStringLiteral("ID"), key))
        t.Edit();
    else
        t.Append();
    t.SetFieldByName(QStringLiteral("ID"), key);
    t.SetFieldByName(QStringLiteral("InfoID"), id);
    t.SetFieldByName(QStringLiteral("Info"), text);
    t.SetFieldByName(QStringLiteral("Caption"), caption);
    t.SetFieldByName(QStringLiteral("MQTTID"), mqttStr.trimmed());
    t.Post();
}

void TReceivedLists::putChat(const QString& accountID, const QString& mqttStr, const QString& chatID,
                             const QString& topic, const QString& name, const QString& description)
{
    TMemTable& t = Chats;
    // Found rows are edited where they stand, without moving the list's selection.
    const int row = t.IndexOf(QStringLiteral("id"), chatID);
    const int current = t.RecNo();
    if (row >= 0) {
        t.SetRecNo(row);
        t.Edit();
    } else {
        t.Append();
    }
    t.SetFieldByName(QStringLiteral("id"), chatID);
    t.SetFieldByName(QStringLiteral("mqttid"), accountID);
    t.SetFieldByName(QStringLiteral("topic"), topic);
    t.SetFieldByName(QStringLiteral("name"), name);
    // The server's name meets our "host:port(user)": its direction stays its own.
    t.SetFieldByName(QStringLiteral("fullname"), telvora::text::Isolate(name) + mqttStr);
    t.SetFieldByName(QStringLiteral("description"), description);
    t.Post();
    // A negative current means the table had no current record, and then none is restored.
    if (current >= 0)
        t.SetRecNo(current);
}

void TReceivedLists::changed(const QString& accountID)
{
    if (Changed)
        Changed(accountID);
}

void TReceivedLists::FileInfo(const QString& accountID, const QString& mqttStr, const telvora::route::Info& info)
{
    putInfo(mqttStr, info.Id, info.Text, info.Caption);
    // The local time costs a look at the time zone each time: read once a
    // second, which is finer than the minutes the age is shown in.
    if (!m_clock.isValid() || m_clock.elapsed() >= 1000) {
        m_now = QDateTime::currentDateTime();
        m_clock.start();
    }
    // m_now changes at most once a second. Say three infos arrive within 400 ms: the first sets
    // m_now to T and stores T for the account, so it fires Changed; the other two read T, find it
    // equal, and fire nothing.
    const QDateTime now = m_now;
    const QDateTime before = m_infosUpdated.value(accountID);
    m_infosUpdated.insert(accountID, now);
    // A burst tells the window once a second at most, not per info.
    if (before != now)
        changed(accountID);
    // Infos are queued only while a store is open. A running timer is not restarted, so the batch
    // goes out KeepInfosMs after the first info of the stretch, not after the last.
    if (m_store && m_store->IsOpen()) {
        m_unkept.append({accountID, mqttStr, {info.Id, info.Text, info.Caption}, now});
        if (!m_keep.isActive())
            m_keep.start();
    }
}

void TReceivedLists::FileChats(const QString& accountID, const QString& mqttStr, const telvora::route::ChatList& list)
{
    // The store copy is replaced whole by this list, while table rows the list no longer names
    // stay, since putChat never removes.
    QList<TKnownLists::Chat> kept;
    kept.reserve(list.Chats.size());
    for (const telvora::route::ChatEntry& chat : list.Chats) {
        putChat(accountID, mqttStr, chat.ChatID, chat.Topic, chat.Name, chat.Description);
        kept.append({chat.ChatID, chat.Topic, chat.Name, chat.Description});
    }
    const QDateTime now = QDateTime::currentDateTime();
    m_chatsUpdated.insert(accountID, now);
    changed(accountID);
    // Not caught: the store's error reaches the caller after the table rows and Changed are
    // already done.
    if (m_store && m_store->IsOpen())
        m_store->ReplaceChats(accountID, mqttStr, kept, now);
}

void TReceivedLists::LoadKnown(const QList<AccountKey>& accounts)
{
    if (!m_store || !m_store->IsOpen())
        return;
    // Maps account id to its present MqttStr, so kept rows are shown under the account's current
    // MqttStr.
    QHash<QString, QString> mqttOf;
    for (const AccountKey& account : accounts)
        mqttOf.insert(account.Id, account.MqttStr);
    for (const TKnownLists::Account& known : m_store->LoadAll()) {
        const auto it = mqttOf.constFind(known.AccountId);
        // Lists of an account that is gone are not shown (its removal takes them away).
        if (it == mqttOf.constEnd())
            continue;
        for (const TKnownLists::Info& info : known.Infos)
            putInfo(*it, info.InfoId, info.Text, info.Caption);
        for (const TKnownLists::Chat& chat : known.Chats)
            putChat(known.AccountId, *it, chat.ChatId, chat.Topic, chat.Name, chat.Description);
        // Invalid times are not inserted, so InfosUpdated and ChatsUpdated stay invalid ("never")
        // for those accounts.
        if (known.InfosUpdated.isValid())
            m_infosUpdated.insert(known.AccountId, known.InfosUpdated);
        if (known.ChatsUpdated.isValid())
            m_chatsUpdated.insert(known.AccountId, known.ChatsUpdated);
    }
    // The chats only the history knows, of the accounts there are; sorted, so
    // the list does not change its order from one start to the next.
    const QSet<QString> history = m_store->HistoryChats();
    QStringList chatIDs(history.cbegin(), history.cend());
    chatIDs.sort();
    for (const QString& chatID : std::as_const(chatIDs)) {
        // History ids without a colon are skipped. For "news:acc1" the account part "acc1" must be
        // among those passed in, and a chat a list already named keeps that name; otherwise the
        // row takes "news" as both topic and name.
        const qsizetype colon = chatID.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const auto it = mqttOf.constFind(chatID.mid(colon + 1));
        if (it == mqttOf.constEnd() || Chats.IndexOf(QStringLiteral("id"), chatID) >= 0)
            continue;
        const QString topic = chatID.left(colon);
        putChat(it.key(), *it, chatID, topic, topic, QString());
    }
    // Changed fires for every account passed in, even one with nothing loaded.
    for (const AccountKey& account : accounts)
        changed(account.Id);
}

void TReceivedLists::Forget(const QString& accountID, const QString& mqttStr)
{
    // Pending infos of the account are dropped, so a later KeepInfosNow cannot write them back
    // after the removal.
    m_unkept.removeIf([&](const TKnownLists::InfoAt& info) { return info.AccountId == accountID; });
    // Infos go by MqttStr, which is what MQTTID holds; chats go by the account id in `mqttid`.
    Infos.RemoveWhere(QStringLiteral("MQTTID"), mqttStr);
    Chats.RemoveWhere(QStringLiteral("mqttid"), accountID);
    m_infosUpdated.remove(accountID);
    m_chatsUpdated.remove(accountID);
    if (m_store && m_store->IsOpen()) {
        try {
            // Unlike FileChats, a store failure here is only logged; the tables are already
            // cleared.
            m_store->RemoveAccount(accountID);
        } catch (const telvora::Error& e) {
            if (Log)
                Log(QStringLiteral("The lists of a removed account could not be deleted: ") + e.message());
        }
    }
    changed(accountID);
}
