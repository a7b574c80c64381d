#include "core/TelvoraCore.h"

#include "core/CoreFunctions.h"
#include "core/QvMqttClientAdapter.h"
#include "store/Database.h"
#include "store/DatabaseError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>

Q_LOGGING_CATEGORY(lcCore, "telvora.core")

namespace {

const QString kVersion = QStringLiteral("6.0.0");
const QString kRegisterTopic = QStringLiteral("telvora/register");
const QString kClientTopic = QStringLiteral("$Q/telvora/client/mqtt/");
const QString kChatTopicPart = QStringLiteral("telvora/client/chat/");
const QString kUnknownSender = QStringLiteral("unknown");
const QString kUnknownUser = QStringLiteral("unkown");

TFieldDefs memInfoFields()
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

TFieldDefs memChatFields()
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

// What was wrong with a payload that cannot be filed.
struct PayloadError {
    QString text;
};

QJsonObject parseObject(const QString& payload)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw PayloadError{QStringLiteral("not JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset)};
    if (!doc.isObject())
        throw PayloadError{QStringLiteral("not a JSON object")};
    return doc.object();
}

// A member's value as text: a string as it is, any other value as its compact
// JSON text (12, 1.5, true, null, {"a":1}, [1,2]).
QString asText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    const QByteArray a = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

QString member(const QJsonObject& object, const QString& name, const QString& where = {})
{
    const auto it = object.constFind(name);
    if (it == object.constEnd())
        throw PayloadError{QStringLiteral("member \"%1\" is missing%2").arg(name, where)};
    return asText(*it);
}

} // namespace

TTelvoraCore::TTelvoraCore(QObject* parent)
    : QObject(parent)
    , m_memInfos(memInfoFields())
    , m_memChats(memChatFields())
    , m_factory([] { return std::make_unique<telvora::QvMqttClientAdapter>(); })
{
    TTableCursor& servers = m_db.FDServers;
    servers.OnNewRecord = [this](TTableCursor& s) { FDServersNewRecord(s); };
    servers.BeforePost = [this](TTableCursor& s) { FDServersBeforePost(s); };
    servers.AfterPost = [this](TTableCursor& s) { FDServersAfterPost(s); };
    servers.AfterRowRequest = [this](TTableCursor& s) { FDServersAfterRowRequest(s); };
    servers.BeforeDelete = [this](TTableCursor& s) { FDServersBeforeDelete(s); };
    servers.AfterDelete = [this](TTableCursor& s) { FDServersAfterDelete(s); };
    servers.AfterCancel = [this](TTableCursor& s) { FDServersAfterCancel(s); };
}

TTelvoraCore::~TTelvoraCore()
{
    // The clients are children, freed after our members are gone; free them now,
    // deaf, so nothing they report on the way reaches a half-destroyed core.
    const auto clients = findChildren<telvora::IMqttClient*>(Qt::FindDirectChildrenOnly);
    for (telvora::IMqttClient* client : clients) {
        client->OnMsg = nullptr;
        client->OnOnline = nullptr;
        client->OnOffline = nullptr;
        client->OnMon = nullptr;
        delete client;
    }
    TTableCursor& servers = m_db.FDServers;
    servers.OnNewRecord = servers.BeforePost = servers.AfterPost = servers.AfterRowRequest = nullptr;
    servers.BeforeDelete = servers.AfterDelete = servers.AfterCancel = nullptr;
    m_lookup.reset();
}

void TTelvoraCore::CreateRegistries()
{
    m_mqtts = std::make_unique<TRegistry<telvora::IMqttClient>>();
    m_chats = std::make_unique<TRegistry<TChatConversation>>();
}

void TTelvoraCore::OpenStore()
{
    CreateRegistries();
    CreateDB();
    OpenDB();
    CreateTables();
    AlterTables();
    OpenTables();
    MoveLegacyPasswords();
}

void TTelvoraCore::FreeRegistries()
{
    m_mqtts.reset();
    m_chats.reset();
}

// ---- log ----------------------------------------------------------------

void TTelvoraCore::WriteLog(const QString& line)
{
    emit logLine(line);
}

QString TTelvoraCore::mqttLine(const telvora::IMqttClient& client, const QString& text) const
{
    return NowStr() + MqttStr(client) + QStringLiteral(": ") + text;
}

void TTelvoraCore::tell(const QString& text)
{
    qCWarning(lcCore).noquote() << text;
    WriteLog(NowStr() + QStringLiteral(": ") + text);
    emit userMessage(text);
}

// ---- connections ----------------------------------------------------------

telvora::IMqttClient* TTelvoraCore::CreateMqttClient()
{
    std::unique_ptr<telvora::IMqttClient> client = m_factory();
    client->setParent(this);
    return client.release();
}

void TTelvoraCore::SetMqttClientValues(telvora::IMqttClient& client)
{
    const TTableCursor& row = m_db.FDServers;
    client.Activate(false);
    client.SetHost(row.FieldByName(QStringLiteral("host")).toString());
    const QVariant port = row.FieldByName(QStringLiteral("port"));
    client.SetPort(port.isNull() ? 0 : port.toInt());
    client.SetUsername(row.FieldByName(QStringLiteral("username")).toString());
    client.SetClientID(row.FieldByName(QStringLiteral("id")).toString());
    client.SetClean(true);
    client.OnMsg = [this](telvora::IMqttClient& s, const QString& t, const QString& m, TMQTTQOSType q, bool r) {
        OnMsg(s, t, m, q, r);
    };
    client.OnOnline = [this](telvora::IMqttClient& s) { OnOnline(s); };
    client.OnOffline = [this](telvora::IMqttClient& s, bool g) { OnOffLine(s, g); };
    client.OnMon = [this](telvora::IMqttClient& s, const QString& text) { OnMon(s, text); };
}

void TTelvoraCore::StartMqtts()
{
    TTableCursor& servers = m_db.FDServers;
    servers.First();
    while (!servers.Eof()) {
        telvora::IMqttClient* client = CreateMqttClient();
        SetMqttClientValues(*client);
        const QString id = servers.FieldByName(QStringLiteral("id")).toString();
        m_mqtts->Add(id, client);
        client->Activate(true);
        servers.Next();
    }
}

void TTelvoraCore::MayBeAddMqtts()
{
    if (!m_mqtts)
        return;
    const QString id = m_db.FDServers.FieldByName(QStringLiteral("id")).toString();
    telvora::IMqttClient* client = m_mqtts->Find(id);
    if (!client) {
        client = CreateMqttClient();
        m_mqtts->Add(id, client);
    } else {
        client->Activate(false);
    }
    SetMqttClientValues(*client);
    client->Activate(true);
}

void TTelvoraCore::StopMqtt(const QString& id)
{
    if (!m_mqtts)
        return;
    telvora::IMqttClient* client = m_mqtts->Find(id);
    if (!client) {
        m_mqtts->Remove(id);
        return;
    }
    client->Activate(false);
    m_mqtts->Remove(id);
    client->OnMsg = nullptr;
    client->OnOnline = nullptr;
    client->OnOffline = nullptr;
    client->OnMon = nullptr;
    delete client;
}

void TTelvoraCore::StopMqtts()
{
    if (!m_mqtts)
        return;
    for (const auto& entry : *m_mqtts)
        if (entry.second)
            entry.second->Activate(false);
}

void TTelvoraCore::OnOnline(telvora::IMqttClient& Sender)
{
    WriteLog(mqttLine(Sender, QStringLiteral("Now Online")));
    WriteLog(mqttLine(Sender, QStringLiteral("ClientID: ") + Sender.ClientID()));
    const QString user = Sender.Username();
    const QString json = telvora::OrderedJsonObject({
        {QStringLiteral("username"), Username(user)},
        {QStringLiteral("computername"), telvora::ComputerName()},
        {QStringLiteral("domain"), Domain(user)},
        {QStringLiteral("version"), kVersion},
    });
    Sender.Publish(kRegisterTopic, json.toUtf8(), qtAT_LEAST_ONCE, false);
}

void TTelvoraCore::OnOffLine(telvora::IMqttClient& Sender, bool /*Graceful*/)
{
    WriteLog(mqttLine(Sender, QStringLiteral("Now Offline")));
}

void TTelvoraCore::OnMon(telvora::IMqttClient& Sender, const QString& aStr)
{
    WriteLog(mqttLine(Sender, QStringLiteral("Mon: ") + aStr));
}

// ---- routing --------------------------------------------------------------

void TTelvoraCore::OnMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QString& aMessage,
                         TMQTTQOSType /*aQos*/, bool /*aRetained*/)
{
    WriteLog(mqttLine(Sender, aTopic + QStringLiteral(": ") + aMessage));
    const QString base = kClientTopic + Sender.ClientID();
    // A payload that cannot be filed gets a second line; nothing half filed stays.
    try {
        if (aTopic == base + QStringLiteral("/info"))
            fileInfo(Sender, aMessage);
        else if (aTopic == base + QStringLiteral("/chats"))
            fileChats(Sender, aMessage);
        else if (aTopic.contains(kChatTopicPart))
            fileChatMessage(Sender, aMessage);
    } catch (const PayloadError& e) {
        WriteLog(mqttLine(Sender, QStringLiteral("Payload not filed: ") + e.text));
    } catch (const DatabaseError& e) {
        WriteLog(mqttLine(Sender, QStringLiteral("Message not stored: ") + e.message()));
    }
}

void TTelvoraCore::fileInfo(telvora::IMqttClient& Sender, const QString& aMessage)
{
    const QJsonObject o = parseObject(aMessage);
    const QString id = member(o, QStringLiteral("id"));
    const QString info = member(o, QStringLiteral("info"));
    const QString caption = member(o, QStringLiteral("caption"));
    const QString mqtt = MqttStr(Sender);
    const QString key = id + mqtt;

    TMemTable& t = m_memInfos;
    if (t.Locate(QStringLiteral("ID"), key))
        t.Edit();
    else
        t.Append();
    t.SetFieldByName(QStringLiteral("ID"), key);
    t.SetFieldByName(QStringLiteral("InfoID"), id);
    t.SetFieldByName(QStringLiteral("Info"), info);
    t.SetFieldByName(QStringLiteral("Caption"), caption);
    t.SetFieldByName(QStringLiteral("MQTTID"), mqtt.trimmed());
    t.Post();
}

void TTelvoraCore::fileChats(telvora::IMqttClient& Sender, const QString& aMessage)
{
    struct Chat {
        QString topic, name, description;
    };
    const QJsonObject o = parseObject(aMessage);
    const auto it = o.constFind(QStringLiteral("chats"));
    if (it == o.constEnd())
        throw PayloadError{QStringLiteral("member \"chats\" is missing")};
    if (!it->isArray())
        throw PayloadError{QStringLiteral("\"chats\" is not an array")};
    // Every element is checked before the first row is touched.
    QList<Chat> chats;
    const QJsonArray array = it->toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (!array[i].isObject())
            throw PayloadError{QStringLiteral("element %1 of \"chats\" is not an object").arg(i)};
        const QJsonObject e = array[i].toObject();
        const QString where = QStringLiteral(" in element %1 of \"chats\"").arg(i);
        chats.append({member(e, QStringLiteral("topic"), where), member(e, QStringLiteral("name"), where),
                      member(e, QStringLiteral("description"), where)});
    }

    const QString clientID = Sender.ClientID();
    const QString mqtt = MqttStr(Sender);
    TMemTable& t = m_memChats;
    for (const Chat& chat : chats) {
        const QString chatID = chat.topic + QLatin1Char(':') + clientID;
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
        t.SetFieldByName(QStringLiteral("mqttid"), clientID);
        t.SetFieldByName(QStringLiteral("topic"), chat.topic);
        t.SetFieldByName(QStringLiteral("name"), chat.name);
        t.SetFieldByName(QStringLiteral("fullname"), chat.name + mqtt);
        t.SetFieldByName(QStringLiteral("description"), chat.description);
        t.Post();
        if (current >= 0)
            t.SetRecNo(current);
    }
}

void TTelvoraCore::fileChatMessage(telvora::IMqttClient& Sender, const QString& aMessage)
{
    const QJsonObject o = parseObject(aMessage);
    const QString topic = member(o, QStringLiteral("topic"));
    const QString text = member(o, QStringLiteral("text"));
    const QString guid = member(o, QStringLiteral("guid"));
    const auto user = o.constFind(QStringLiteral("username"));
    const QString userName = user == o.constEnd() ? kUnknownSender : asText(*user);
    const QString clientID = Sender.ClientID();
    SaveChatIn(clientID, topic + QLatin1Char(':') + clientID, text, userName, guid);
}

// ---- chats ----------------------------------------------------------------

TChatConversation* TTelvoraCore::createConversation(const QString& chatID, const QString& accountID)
{
    auto* view = new TChatConversation(this);
    m_chats->Add(chatID, view);
    view->ChatID = chatID;
    view->MqttID = accountID;
    return view;
}

TChatConversation* TTelvoraCore::GetChatFrame()
{
    if (!m_chats || m_memChats.RecNo() < 0)
        return nullptr;
    const QString chatID = m_memChats.FieldByName(QStringLiteral("id")).toString();
    if (TChatConversation* view = m_chats->Find(chatID))
        return view;
    TChatConversation* view = createConversation(chatID, m_memChats.FieldByName(QStringLiteral("mqttid")).toString());
    view->SetTitle(m_memChats.FieldByName(QStringLiteral("fullname")).toString());
    LoadChat(chatID, *view);
    emit chatCreated(view);
    return view;
}

TChatConversation* TTelvoraCore::GetChatFrameByID(const QString& chatID, const QString& accountID)
{
    if (!m_chats)
        return nullptr;
    if (TChatConversation* view = m_chats->Find(chatID))
        return view;
    TChatConversation* view = createConversation(chatID, accountID);
    const int row = m_memChats.IndexOf(QStringLiteral("id"), chatID);
    if (row >= 0)
        view->SetTitle(m_memChats.Value(row, QStringLiteral("fullname")).toString());
    LoadChat(chatID, *view);
    emit chatCreated(view);
    return view;
}

void TTelvoraCore::LoadChat(const QString& chatID, TChatConversation& view)
{
    if (!m_db.FDChats.Active())
        m_db.FDChats.Open();
    // The chat id is data: bound, never part of the statement text.
    QSqlQuery query(m_db.FDConnection());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select datetime, username, text, inout from chats where chatid = ? order by id"));
    query.addBindValue(chatID);
    if (!query.exec())
        throw DatabaseError(query.lastError().text());
    TBubbleModel& bubbles = view.Bubbles();
    bubbles.BeginUpdate();
    struct Resume {
        TBubbleModel& b;
        ~Resume() { b.EndUpdate(); }
    } resume{bubbles};
    while (query.next()) {
        TBubble b;
        b.DateTime = query.value(0);
        b.UserName = query.value(1).toString();
        b.Text = query.value(2).toString();
        b.Outgoing = query.value(3).toInt() == 1;
        bubbles.Add(std::move(b));
    }
    query.finish();
    view.ScrollToLast();
}

bool TTelvoraCore::historyHolds(const QString& chatID, const QString& guid)
{
    if (!m_lookup) {
        m_lookup = std::make_unique<QSqlQuery>(m_db.FDConnection());
        m_lookup->setForwardOnly(true);
        if (!m_lookup->prepare(QStringLiteral("select 1 from chats where chatid = ? and guid = ? limit 1"))) {
            const QString error = m_lookup->lastError().text();
            m_lookup.reset();
            throw DatabaseError(error);
        }
    }
    m_lookup->bindValue(0, chatID);
    m_lookup->bindValue(1, guid);
    if (!m_lookup->exec())
        throw DatabaseError(m_lookup->lastError().text());
    const bool found = m_lookup->next();
    m_lookup->finish();
    return found;
}

void TTelvoraCore::SaveChatIn(const QString& accountID, const QString& chatID, const QString& text,
                              const QString& userName, const QString& guid)
{
    if (historyHolds(chatID, guid)) {
        WriteLog(NowStr() + QStringLiteral(": Incoming knowing chat from: ") + userName + QLatin1Char('@') + chatID +
                 QLatin1Char('/') + guid);
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    StoreHistoryRow(chatID, text, 0, guid, userName, now);
    const bool existed = m_chats && m_chats->Find(chatID);
    TChatConversation* view = GetChatFrameByID(chatID, accountID);
    // A conversation created just now has loaded the new row with its history.
    if (existed && view)
        view->Bubbles().Add({now, userName, text, false});
}

void TTelvoraCore::StoreHistoryRow(const QString& chatID, const QString& text, int inout, const QString& guid,
                                   const QString& userName, const QDateTime& when)
{
    TTableCursor& chats = m_db.FDChats;
    if (!chats.Active())
        chats.Open();
    try {
        chats.Insert();
        chats.SetFieldByName(QStringLiteral("text"), text);
        chats.SetFieldByName(QStringLiteral("chatid"), chatID);
        chats.SetFieldByName(QStringLiteral("inout"), inout);
        chats.SetFieldByName(QStringLiteral("guid"), guid);
        chats.SetFieldByName(QStringLiteral("datetime"), when);
        chats.SetFieldByName(QStringLiteral("username"), userName);
        chats.Post();
    } catch (...) {
        // A refused row must not stay pending, or every later message would fail with it.
        chats.Cancel();
        throw;
    }
}

void TTelvoraCore::SaveChatOut(const QString& accountID, const QString& chatID, const QString& text,
                               const QString& userName)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString guid = GetNewID();
    StoreHistoryRow(chatID, text, 1, guid, userName, now);
    const bool existed = m_chats && m_chats->Find(chatID);
    TChatConversation* view = GetChatFrameByID(chatID, accountID);
    if (existed && view)
        view->Bubbles().Add({now, userName, text, true});
    SendChat(accountID, chatID, text, guid);
}

void TTelvoraCore::SendChat(const QString& accountID, const QString& chatID, const QString& text,
                            const QString& guid)
{
    telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(accountID) : nullptr;
    if (!client)
        return;
    // The chat id is topic ":" account id; the topic is what stands before the separator.
    const qsizetype at = chatID.indexOf(accountID);
    const QString topic = at < 0 ? chatID : chatID.left(qMax<qsizetype>(0, at - 1));
    const QString json = telvora::OrderedJsonObject({
        {QStringLiteral("topic"), topic},
        {QStringLiteral("text"), text},
        {QStringLiteral("guid"), guid},
        {QStringLiteral("username"), client->Username()},
    });
    client->Publish(topic + QLatin1Char('/') + accountID, json.toUtf8(), qtAT_LEAST_ONCE, false);
}

void TTelvoraCore::ksChatSendButtonClick(TChatConversation& Sender, const QString& text)
{
    telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(Sender.MqttID) : nullptr;
    const QString userName = client ? client->Username() : kUnknownUser;
    SaveChatOut(Sender.MqttID, Sender.ChatID, text, userName);
}

QImage TTelvoraCore::ImageIn()
{
    return TBubbleModel::Picture(false);
}

QImage TTelvoraCore::Imageout()
{
    return TBubbleModel::Picture(true);
}

// ---- accounts -------------------------------------------------------------

QString TTelvoraCore::PasswordPlaceholder()
{
    return TAccountCredentials::Placeholder();
}

void TTelvoraCore::FDServersNewRecord(TTableCursor& Sender)
{
    Sender.SetFieldByName(QStringLiteral("id"), GetNewID());
    Sender.SetFieldByName(QStringLiteral("deleted"), 0);
    Sender.SetFieldByName(QStringLiteral("Enabled"), 1);
    Sender.SetFieldByName(QStringLiteral("password"), PasswordPlaceholder());
}

void TTelvoraCore::FDServersBeforePost(TTableCursor& Sender)
{
    m_credentials.BeforePost(Sender);
}

void TTelvoraCore::FDServersAfterPost(TTableCursor& Sender)
{
    MayBeAddMqtts();
    m_credentials.AfterPost(Sender);
}

void TTelvoraCore::FDServersAfterRowRequest(TTableCursor& Sender)
{
    StopMqtt(Sender.FieldByName(QStringLiteral("ID")).toString());
}

void TTelvoraCore::FDServersBeforeDelete(TTableCursor& Sender)
{
    m_credentials.BeforeDelete(Sender);
}

void TTelvoraCore::FDServersAfterDelete(TTableCursor& /*Sender*/)
{
    // A deleted account stops talking to its server and leaves no secret behind.
    StopMqtt(m_credentials.DeletingId());
    m_credentials.AfterDelete();
}

void TTelvoraCore::FDServersAfterCancel(TTableCursor& /*Sender*/)
{
    m_credentials.AfterCancel();
}
