#include "core/TelvoraCore.h"

#include "core/CoreFunctions.h"
#include "core/MessageRouter.h"
#include "core/QvMqttClientAdapter.h"
#include "store/Database.h"
#include "store/StorageFault.h"
#include "store/TlsSettings.h"
#include "base/Error.h"
#include "base/OutsideText.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCore, "telvora.core")

namespace {

const QString kVersion = QStringLiteral("6.0.0");
const QString kRegisterTopic = QStringLiteral("telvora/register");
const QString kUnknownUser = QStringLiteral("unkown");

// What a chat message the user writes is published as: on "<chat topic>/<account id>".
// The chat id is topic ":" account id; the topic is what stands before the separator.
struct TPublication {
    QString Topic;
    QByteArray Payload;
};

TPublication chatPublication(const QString& accountID, const QString& chatID, const QString& text,
                             const QString& guid, const QString& userName)
{
    const qsizetype at = chatID.indexOf(accountID);
    const QString topic = at < 0 ? chatID : chatID.left(qMax<qsizetype>(0, at - 1));
    const QString json = telvora::OrderedJsonObject({
        {QStringLiteral("topic"), topic},
        {QStringLiteral("text"), text},
        {QStringLiteral("guid"), guid},
        {QStringLiteral("username"), userName},
    });
    return {topic + QLatin1Char('/') + accountID, json.toUtf8()};
}

// Frees a client without letting it report anything on the way.
void freeDeaf(telvora::IMqttClient* client)
{
    client->OnMsg = nullptr;
    client->OnDeferredMsg = nullptr;
    client->OnOnline = nullptr;
    client->OnOffline = nullptr;
    client->OnMon = nullptr;
    client->OnStateChange = nullptr;
    client->OnAcknowledged = nullptr;
    client->OnPublishFailed = nullptr;
    delete client;
}

} // namespace

TTelvoraCore::TTelvoraCore(QObject* parent)
    : QObject(parent)
    , m_factory([] { return std::make_unique<telvora::QvMqttClientAdapter>(); })
{
    m_outbox = std::make_unique<TOutboxSender>(
        m_db.Outbox(), m_db.History(),
        [this](const QString& id) { return m_mqtts ? m_mqtts->Find(id) : nullptr; },
        [this](const QString& line) { WriteLog(NowStr() + QStringLiteral(": ") + line); });
    connect(m_outbox.get(), &TOutboxSender::stateChanged, this,
            [this](const QString& chatId, qint64 rowId, TDelivery) {
                if (TChatConversation* view = m_chats ? m_chats->Find(chatId) : nullptr)
                    view->Bubbles().DeliveryChanged(rowId);
            });
    connect(m_outbox.get(), &TOutboxSender::undeliveredChanged, this, &TTelvoraCore::undeliveredChanged);
    TTableCursor& servers = m_db.FDServers;
    servers.OnNewRecord = [this](TTableCursor& s) { FDServersNewRecord(s); };
    servers.BeforePost = [this](TTableCursor& s) { FDServersBeforePost(s); };
    servers.AfterPost = [this](TTableCursor& s) { FDServersAfterPost(s); };
    servers.AfterRowRequest = [this](TTableCursor& s) { FDServersAfterRowRequest(s); };
    servers.BeforeDelete = [this](TTableCursor& s) { FDServersBeforeDelete(s); };
    servers.AfterDelete = [this](TTableCursor& s) { FDServersAfterDelete(s); };
    servers.AfterCancel = [this](TTableCursor& s) { FDServersAfterCancel(s); };
    connect(&m_incoming, &TIncomingBatch::stateChanged, this, [this] {
        // A batch just committed: the file takes writes again, whatever the last look at it found.
        if (m_incoming.Fault() == TStorageFault::None && m_incoming.Waiting() == 0
            && m_fileFault != TStorageFault::None && m_fileFault != TStorageFault::Missing)
            m_fileFault = TStorageFault::None;
        emit storageChanged();
    });
#ifdef Q_OS_UNIX
    // A received batch's commit writes the log without waiting for the disk
    // (that wait held the window); its acknowledgements wait for this sync.
    m_incoming.SetSync(
        [this](quint64 generation) {
            if (!m_walSync)
                m_walSync = std::make_unique<TWalSync>(m_db.FilePath(),
                                                       [this](quint64 done, int error) { m_incoming.Synced(done, error); });
            m_walSync->Request(generation);
        },
        [this] { return TWalSync::SyncFile(walPath()); });
#endif
    m_fileCheck.setInterval(FileCheckMs);
    connect(&m_fileCheck, &QTimer::timeout, this, [this] {
        if (m_fileFault != TStorageFault::Missing)
            CheckStorage();
    });
}

TTelvoraCore::~TTelvoraCore()
{
    // The clients are children, freed after our members are gone; free them now,
    // deaf, so nothing they report on the way reaches a half-destroyed core.
    const auto clients = findChildren<telvora::IMqttClient*>(Qt::FindDirectChildrenOnly);
    for (telvora::IMqttClient* client : clients)
        freeDeaf(client);
    // What waits unacknowledged is sent again by the servers; a sync under
    // way ends first, and its answer is not delivered.
    m_walSync.reset();
    m_incoming.Drop();
    // Conversations read older pages from the history: they go before the database does.
    qDeleteAll(findChildren<TChatConversation*>(Qt::FindDirectChildrenOnly));
    TTableCursor& servers = m_db.FDServers;
    servers.OnNewRecord = servers.BeforePost = servers.AfterPost = servers.AfterRowRequest = nullptr;
    servers.BeforeDelete = servers.AfterDelete = servers.AfterCancel = nullptr;
    m_outbox.reset();
}

void TTelvoraCore::CreateRegistries()
{
    m_mqtts = std::make_unique<TRegistry<telvora::IMqttClient>>();
    m_chats = std::make_unique<TRegistry<TChatConversation>>();
}

void TTelvoraCore::OpenStore(bool searchLater)
{
    // The log file lives beside the database; lines written before now wait for it.
    m_log.File().Start(TLogBook::DefaultFilePath());
    CreateRegistries();
    CreateDB();
    OpenDB();
    CreateTables();
    AlterTables();
    OpenTables();
    m_activity.Open(m_db.ConnectionName());
    if (!searchLater)
        OpenSearch();
    m_fileIdentity = m_db.FileIdentity();
    CheckStorage();
    m_fileCheck.start();
    LoadOutbox();
    MoveLegacyPasswords();
}

QString TTelvoraCore::walPath() const
{
    return m_db.FilePath() + QStringLiteral("-wal");
}

void TTelvoraCore::OpenSearchLater()
{
    if (m_searchOpened)
        return;
    try {
        OpenSearch();
        return;
    } catch (const telvora::Error& e) {
        WriteLog(NowStr() + QStringLiteral(": Search: the full-text index cannot be opened, the chat history is scanned: ")
                 + e.message());
    }
    try {
        OpenSearch(false);
    } catch (const telvora::Error& e) {
        // The file's own fault is reported by the storage check; search tries again at the next start.
        WriteLog(NowStr() + QStringLiteral(": Search: ") + e.message());
    }
}

TStorageFault TTelvoraCore::StorageProblem() const
{
    return m_incoming.Fault() != TStorageFault::None ? m_incoming.Fault() : m_fileFault;
}

void TTelvoraCore::setFileFault(TStorageFault fault, const QString& text)
{
    if (fault == m_fileFault)
        return;
    m_fileFault = fault;
    if (fault != TStorageFault::None)
        WriteLog(NowStr() + QStringLiteral(": ") + text);
    emit storageChanged();
}

void TTelvoraCore::CheckStorage()
{
    if (m_fileIdentity.isEmpty())
        return; // not opened
    const QString path = m_db.FilePath();
    if (m_db.FileIdentity() != m_fileIdentity) {
        // SQLite would go on writing into the file it holds open, which nobody reads again.
        setFileFault(TStorageFault::Missing, QStringLiteral("The database file was deleted or replaced: ") + path);
        return;
    }
    // Tells a file that cannot be written, or is damaged, before the first
    // message would meet it.
    try {
        QString text;
        int code = 0;
        try {
            m_db.CheckFile();
        } catch (const telvora::Error& e) {
            text = e.message();
            code = e.code();
        }
        const TStorageFault fault = StorageFaultOf(code);
        if (fault == TStorageFault::Damaged)
            setFileFault(fault, QStringLiteral("The database file is damaged: ") + text);
        else if (fault == TStorageFault::ReadOnly || fault == TStorageFault::Io || fault == TStorageFault::Full)
            setFileFault(fault, QStringLiteral("The database file cannot be written: ") + text);
        else if (fault == TStorageFault::None)
            setFileFault(TStorageFault::None, {});
    } catch (const std::exception& e) {
        qCWarning(lcCore) << "checking the database file failed:" << e.what();
    }
}

void TTelvoraCore::pauseReading(bool pause)
{
    if (!m_mqtts)
        return;
    WriteLog(NowStr() + (pause ? QStringLiteral(": Too many messages waiting to be stored; reading paused.")
                               : QStringLiteral(": Reading again.")));
    for (const auto& entry : *m_mqtts)
        if (entry.second)
            entry.second->SetReading(!pause);
}

void TTelvoraCore::FreeRegistries()
{
    m_mqtts.reset();
    m_chats.reset();
}

// ---- log ----------------------------------------------------------------

void TTelvoraCore::WriteLog(const QString& line)
{
    m_log.Write(line);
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
    client.SetTls(TlsOptionsOf(row.FieldByName(QStringLiteral("id")).toString()));
    client.OnMsg = [this](telvora::IMqttClient& s, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
        OnMsg(s, t, m, q, r);
    };
    client.OnDeferredMsg = [this](telvora::IMqttClient& s, const QString& t, const QByteArray& m, TMQTTQOSType q,
                                  bool r, telvora::IMqttClient::TAck ack) { OnDeferredMsg(s, t, m, q, r, std::move(ack)); };
    client.SetReading(!m_incoming.ReadingPaused());
    client.OnOnline = [this](telvora::IMqttClient& s) { OnOnline(s); };
    client.OnOffline = [this](telvora::IMqttClient& s, bool g) { OnOffLine(s, g); };
    client.OnMon = [this](telvora::IMqttClient& s, const QString& text) { OnMon(s, text); };
    client.OnStateChange = [this](telvora::IMqttClient& s) { OnState(s); };
    client.OnAcknowledged = [this](telvora::IMqttClient& s, quint16 id) { m_outbox->Acknowledged(s.ClientID(), id); };
    client.OnPublishFailed = [this](telvora::IMqttClient& s, quint16 id, bool& close) {
        m_outbox->PublishFailed(s.ClientID(), id, close);
    };
}

telvora::TlsOptions TTelvoraCore::TlsOptionsOf(const QString& accountId)
{
    const std::optional<TTlsSettings::TRow> row = TTlsSettings(m_db.ConnectionName()).Read(accountId);
    if (!row)
        return {};
    telvora::TlsOptions options{row->Enabled, row->CaFile, row->CertFile, row->KeyFile, row->PinSha256};
    // An encrypted key's passphrase is in the credential store, which may answer
    // after the client has started: it is then set up again and tries at once.
    if (options.enabled && telvora::isEncryptedKeyFile(options.keyFile.isEmpty() ? options.certFile : options.keyFile))
        options.keyPassphrase = m_credentials.KeyPassphrase(accountId, [this, accountId] {
            telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(accountId) : nullptr;
            if (!client)
                return;
            try {
                client->SetTls(TlsOptionsOf(accountId));
            } catch (const telvora::Error& error) {
                tell(error.message());
                return;
            }
            if (client->Enabled() && !client->Online())
                client->ReconnectNow();
        });
    return options;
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
        OnState(*client);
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
        // Another server or user: what the old one sent no longer belongs here.
        const TTableCursor& row = m_db.FDServers;
        const QVariant port = row.FieldByName(QStringLiteral("port"));
        if (client->Host() != row.FieldByName(QStringLiteral("host")).toString()
            || client->Port() != (port.isNull() ? 0 : port.toInt())
            || client->Username() != row.FieldByName(QStringLiteral("username")).toString())
            ForgetAccount(id, MqttStr(*client).trimmed());
    }
    SetMqttClientValues(*client);
    client->Activate(true);
    OnState(*client);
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
    m_health.Forget(id);
    freeDeaf(client);
    m_outbox->AccountOffline(id);
}

void TTelvoraCore::StopMqtts()
{
    // What has arrived is filed and acknowledged before the goodbye (bounded:
    // a failing file keeps it unacknowledged, for the server to send again).
    for (int cut = 0; cut < 100 && m_incoming.Waiting() > m_incoming.WaitingForSync(); ++cut)
        if (!m_incoming.Flush() && m_incoming.Fault() != TStorageFault::None)
            break;
    // Stored but not synced yet: synced here, so its acknowledgements still
    // reach the clients, which are all open until the loop below. A sync the
    // worker runs meanwhile answers later for what is acknowledged already.
    m_incoming.SyncNow();
    if (!m_mqtts)
        return;
    for (const auto& entry : *m_mqtts)
        if (entry.second)
            entry.second->Activate(false);
    m_outbox->Flush();
    // The write-ahead log is copied into the file now, with others still reading
    // it: closing the connection would do it later holding the file for itself,
    // and a start right after the window closed (the profile is given up before
    // this) could not open the file meanwhile. Busy or failing: closing tries again.
    m_db.Checkpoint();
}

void TTelvoraCore::OnState(telvora::IMqttClient& Sender)
{
    using Phase = TAccountHealth::TPhase;
    const TAccountHealth::TState before = m_health.Update(Sender.ClientID(), Sender);
    const TAccountHealth::TState now = m_health.State(Sender.ClientID());
    // Losses, timeouts, protocol errors and refusals have monitor lines of
    // their own; an attempt that never reached the server has only this one.
    if (before.Phase == Phase::Connecting && now.Phase == Phase::Offline && !now.Reason.isEmpty())
        WriteLog(mqttLine(Sender, QStringLiteral("Connection failed: ") + now.Reason));
}

void TTelvoraCore::ReconnectNow(const QString& id)
{
    telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(id) : nullptr;
    if (!client)
        return;
    client->ReconnectNow();
    OnState(*client);
}

void TTelvoraCore::OnOnline(telvora::IMqttClient& Sender)
{
    OnState(Sender);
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
    // What waits for this account goes out after the registration, oldest first.
    m_outbox->AccountOnline(Sender.ClientID());
}

void TTelvoraCore::OnOffLine(telvora::IMqttClient& Sender, bool Graceful)
{
    WriteLog(mqttLine(Sender, QStringLiteral("Now Offline")));
    OnState(Sender);
    m_outbox->AccountOffline(Sender.ClientID(), !Graceful);
}

void TTelvoraCore::OnMon(telvora::IMqttClient& Sender, const QString& aStr)
{
    WriteLog(mqttLine(Sender, QStringLiteral("Mon: ") + aStr));
}

// ---- routing --------------------------------------------------------------

void TTelvoraCore::OnMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                         TMQTTQOSType /*aQos*/, bool /*aRetained*/)
{
    handleMessage(Sender, aTopic, aMessage, {}, true);
}

void TTelvoraCore::OnDeferredMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                                 TMQTTQOSType /*aQos*/, bool /*aRetained*/, telvora::IMqttClient::TAck aAck)
{
    handleMessage(Sender, aTopic, aMessage, std::move(aAck), false);
}

void TTelvoraCore::handleMessage(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                                 telvora::IMqttClient::TAck aAck, bool fileNow)
{
    namespace route = telvora::route;
    // Called from the client's events: nothing may leave here into the event loop.
    try {
        // The log shows the payload as text, stray bytes as lone surrogates; the router reads the bytes.
        WriteLog(mqttLine(Sender, telvora::text::Isolate(aTopic) + QStringLiteral(": ") + DecodePayload(aMessage)));
        const route::Result routed = route::Route(Sender.ClientID(), aTopic, aMessage);
        if (const auto* message = std::get_if<route::ChatMessage>(&routed)) {
            // Acknowledged once its row is committed.
            m_incoming.Add({Sender.ClientID(), message->ChatID, message->Text, message->UserName, message->Guid,
                            QDateTime::currentDateTime(), std::move(aAck), MqttStr(Sender)});
            if (fileNow)
                m_incoming.Flush();
            return;
        }
        // A message that cannot be filed gets a second line; nothing half filed stays.
        try {
            if (const auto* info = std::get_if<route::Info>(&routed))
                m_lists.FileInfo(MqttStr(Sender), *info);
            else if (const auto* list = std::get_if<route::ChatList>(&routed))
                m_lists.FileChats(Sender.ClientID(), MqttStr(Sender), *list);
            else if (const auto* error = std::get_if<route::PayloadError>(&routed))
                WriteLog(mqttLine(Sender, QStringLiteral("Payload not filed: ") + error->Reason));
        } catch (const telvora::Error& e) {
            WriteLog(mqttLine(Sender, QStringLiteral("Message not stored: ") + e.message()));
        }
    } catch (const std::exception& e) {
        qCWarning(lcCore) << "handling a received message failed:" << e.what();
    }
    // Nothing of it is kept on disk: holding it back would only bring it again.
    if (aAck)
        aAck();
}

// ---- chats ----------------------------------------------------------------

TChatConversation* TTelvoraCore::openConversation(const QString& chatID, const QString& accountID,
                                                  const QString& title)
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
    if (!title.isNull())
        view->SetTitle(title);
    view->Bubbles().SetDeliverySource([this](qint64 rowId) { return m_outbox->State(rowId); });
    LoadChat(chatID, *view);
    view->setParent(this);
    TChatConversation* created = view.release();
    m_chats->Add(chatID, created);
    emit chatCreated(created);
    // The oldest opened go, never the one on screen (it is among the newest).
    for (int i = 0; i < m_chats->Count() && m_chats->Count() > KeepConversations;) {
        TChatConversation* old = m_chats->Object(i);
        if (old && old->ChatID == m_activity.ShownChat()) {
            ++i;
            continue;
        }
        if (old)
            releaseConversation(old);
        else
            m_chats->Remove(m_chats->Key(i));
    }
    return created;
}

TChatConversation* TTelvoraCore::GetChatFrame()
{
    if (m_lists.Chats.RecNo() < 0)
        return nullptr;
    return openConversation(m_lists.Chats.FieldByName(QStringLiteral("id")).toString(),
                            m_lists.Chats.FieldByName(QStringLiteral("mqttid")).toString(),
                            m_lists.Chats.FieldByName(QStringLiteral("fullname")).toString());
}

TChatConversation* TTelvoraCore::GetChatFrameByID(const QString& chatID, const QString& accountID)
{
    const int row = m_lists.Chats.IndexOf(QStringLiteral("id"), chatID);
    return openConversation(chatID, accountID,
                            row >= 0 ? m_lists.Chats.Value(row, QStringLiteral("fullname")).toString() : QString());
}

void TTelvoraCore::LoadChat(const QString& chatID, TChatConversation& view)
{
    view.LoadFrom(m_db.History(), chatID);
    view.ScrollToLast();
}

void TTelvoraCore::SaveChatIn(const QString& accountID, const QString& chatID, const QString& text,
                              const QString& userName, const QString& guid)
{
    TChatHistory& history = m_db.History();
    if (history.Holds(chatID, guid)) {
        WriteLog(NowStr() + QStringLiteral(": Incoming knowing chat from: ") + telvora::text::Isolate(userName)
                 + QLatin1Char('@') + telvora::text::Isolate(chatID) + QLatin1Char('/') + telvora::text::Isolate(guid));
        return;
    }
    THistoryRow row{0, QDateTime::currentDateTime(), userName, text, false};
    row.Id = history.Append(chatID, text, false, guid, userName, row.DateTime.toDateTime());
    receivedStored(accountID, chatID, userName, text, row);
}

void TTelvoraCore::receivedStored(const QString& accountID, const QString& chatID, const QString& userName,
                                  const QString& text, const THistoryRow& row)
{
    showStored(chatID, row);
    m_activity.Stored(chatID, row);
    emit chatMessageReceived(accountID, chatID, userName, text);
}

void TTelvoraCore::showStored(const QString& chatID, const THistoryRow& row)
{
    // A chat not opened has no conversation: it reads the row when it is opened.
    TChatConversation* view = m_chats ? m_chats->Find(chatID) : nullptr;
    if (!view)
        return;
    TBubbleModel& bubbles = view->Bubbles();
    const int count = bubbles.BubbleCount();
    if (count > 0 && row.Id > 0 && bubbles.Bubble(count - 1).RowId >= row.Id)
        return;
    bubbles.Add(TChatConversation::BubbleOf(row));
}

void TTelvoraCore::SaveChatOut(const QString& accountID, const QString& chatID, const QString& text,
                               const QString& userName)
{
    // Refused before anything is stored: such a message could never go out.
    // (A text has at least as many UTF-8 bytes as UTF-16 units: an overlong one
    // is refused without building its payload.)
    const auto tooLarge = [] { return telvora::Error(QString::fromLatin1(MessageTooLarge)); };
    if (text.size() > TOutboxSender::MaxPayloadBytes)
        throw tooLarge();
    const QString guid = GetNewID();
    const TPublication out = chatPublication(accountID, chatID, text, guid, userName);
    if (out.Topic.toUtf8().size() > 0xFFFF || out.Payload.size() > TOutboxSender::MaxPayloadBytes)
        throw tooLarge();
    // The row and its outbox entry in one transaction; a refusal raises before anything shows.
    const THistoryRow row = m_outbox->Store(accountID, chatID, text, guid, userName, out.Topic, out.Payload);
    showStored(chatID, row);
    m_activity.Stored(chatID, row);
    m_outbox->SendQueued(accountID);
}

void TTelvoraCore::SendChat(const QString& accountID, const QString& chatID, const QString& text,
                            const QString& guid)
{
    telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(accountID) : nullptr;
    if (!client)
        return;
    const TPublication out = chatPublication(accountID, chatID, text, guid, client->Username());
    client->Publish(out.Topic, out.Payload, qtAT_LEAST_ONCE, false);
}

void TTelvoraCore::ksChatSendButtonClick(TChatConversation& Sender, const QString& text)
{
    telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(Sender.MqttID) : nullptr;
    const QString userName = client ? client->Username() : kUnknownUser;
    SaveChatOut(Sender.MqttID, Sender.ChatID, text, userName);
}

void TTelvoraCore::ForgetAccount(const QString& accountID, const QString& mqttStr)
{
    m_lists.Infos.RemoveWhere(QStringLiteral("MQTTID"), mqttStr);
    m_lists.Chats.RemoveWhere(QStringLiteral("mqttid"), accountID);
    if (!m_chats)
        return;
    QList<TChatConversation*> closing;
    for (const auto& entry : *m_chats)
        if (entry.second && entry.second->MqttID.compare(accountID, Qt::CaseInsensitive) == 0)
            closing << entry.second.data();
    for (TChatConversation* conversation : closing) {
        if (m_activity.ShownChat() == conversation->ChatID)
            m_activity.SetShownChat(QString());
        releaseConversation(conversation);
    }
}

void TTelvoraCore::releaseConversation(TChatConversation* conversation)
{
    m_chats->Remove(conversation->ChatID);
    emit chatClosed(conversation);
    // Later: the signal's receivers and the caller's stack may still hold it.
    conversation->deleteLater();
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
    // A deleted account stops talking to its server and leaves no secret behind,
    // and nothing it received stays on the screens.
    const QString id = m_credentials.DeletingId();
    if (telvora::IMqttClient* client = m_mqtts ? m_mqtts->Find(id) : nullptr)
        ForgetAccount(id, MqttStr(*client).trimmed());
    StopMqtt(id);
    try {
        TTlsSettings(m_db.ConnectionName()).Remove(id);
    } catch (const telvora::Error& error) {
        tell(error.message()); // a row left behind belongs to no account and is never read
    }
    // Its unsent messages go with it; the history stays.
    try {
        m_outbox->RemoveAccount(id);
    } catch (const telvora::Error& error) {
        tell(error.message());
    }
    m_credentials.AfterDelete();
}

void TTelvoraCore::FDServersAfterCancel(TTableCursor& /*Sender*/)
{
    m_credentials.AfterCancel();
}
