/*
 * Ties the store, the per-account MQTT sessions, the outbox, the incoming batch, the storage
 * watch, search and conversations into one core that the window talks to through signals. The
 * constructor wires each part's callbacks to the core's log and signals. OpenStore brings the
 * database up step by step before any session runs. StartMqtts then creates or restarts one
 * AccountSession per account, and StopMqtts files what was received before the sessions
 * deactivate. The destructor takes the sessions and the cursor hooks down before the outbox goes,
 * so no part reports back into a core being destroyed.
 */
#include "core/TelvoraCore.h"

#include "core/CoreFunctions.h"
#include "core/QvMqttClientAdapter.h"
#include "store/Database.h"
#include "base/Error.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCore, "telvora.core")

using telvora::AccountSession;

namespace {

// Used as the writer of an outgoing message when its account has no client.
const QString kUnknownUser = QStringLiteral("unkown");

} // namespace

// Every part logs through WriteLog or log, so its lines reach both the log book and the logLine
// signal. The incoming batch asks the storage watch for its file fault and pauses reading through
// pauseReading.
TTelvoraCore::TTelvoraCore(QObject* parent)
    : QObject(parent)
    , m_outbox(std::make_unique<TOutboxSender>(
          m_db.Outbox(), m_db.History(),
          [this](const QString& id) { return client(id); },
          [this](const QString& line) { log(line); }))
    , m_factory([] { return std::make_unique<telvora::QvMqttClientAdapter>(); })
    , m_search(m_db.Search(), m_lists.Infos, m_lists.Chats, [this](const QString& line) { WriteLog(line); })
    , m_conversations(std::make_unique<telvora::Conversations>(m_db.History(), *m_outbox, m_activity, m_lists,
                                                               [this](const QString& line) { WriteLog(line); }))
    , m_incoming(m_db.History(),
                 {[this](const QString& line) { WriteLog(line); },
                  [this](const TIncomingBatch::Message& m, const THistoryRow& row) { m_conversations->Received(m, row); },
                  [this](bool pause) { pauseReading(pause); },
                  [this] { return m_storage.FileFault(); },
                  {},
                  {}},
                 this)
    , m_storage(m_db, m_incoming, [this](const QString& line) { WriteLog(line); })
    , m_services{m_incoming, m_lists, m_health, *m_outbox, [this](const QString& line) { WriteLog(line); },
                 [this] { m_heapTrim.Note(); }}
    , m_accounts(m_db.FDServers, m_db.Gateway(),
                 {[this](const QString& line) { WriteLog(line); }, [this](const QString& text) { tell(text); },
                  [this](const QString& id, bool ok) { emit credentialDone(id, ok); }})
{
    // The received lists keep what each account last got in the database's known-lists table, and
    // report through the core's log and listsChanged.
    m_lists.SetStore(&m_db.KnownLists());
    m_lists.Log = [this](const QString& line) { log(line); };
    m_lists.Changed = [this](const QString& id) { emit listsChanged(id); };
    connect(m_outbox.get(), &TOutboxSender::undeliveredChanged, this, &TTelvoraCore::undeliveredChanged);
    // Search takes each chat result's delivery state from the outbox's in-memory state of that
    // history row.
    m_search.SetDeliverySource([this](qint64 rowId) { return m_outbox->State(rowId).State; });
    connect(m_conversations.get(), &telvora::Conversations::created, this, &TTelvoraCore::chatCreated);
    connect(m_conversations.get(), &telvora::Conversations::closed, this, &TTelvoraCore::chatClosed);
    connect(m_conversations.get(), &telvora::Conversations::messageReceived, this,
            [this](const QString& accountID, const QString& chatID, const QString& userName, const QString& text) {
                // The user's own words coming back (a queued message the server
                // repeats under another guid, or one written elsewhere) are no news.
                const telvora::IMqttClient* account = client(accountID);
                // A missing client or an empty sender is passed on as news, since there is nothing
                // to compare it with.
                if (account && !userName.isEmpty() && userName == account->Username())
                    return;
                emit chatMessageReceived(accountID, chatID, userName, text);
            });
    connect(&m_storage, &telvora::StorageWatch::changed, this, &TTelvoraCore::storageChanged);
    connect(&m_log, &TLogBook::fileChanged, this, &TTelvoraCore::logFileChanged);
    // The account table's cursor events forward to the core's FDServers handlers; the destructor
    // clears these hooks again before the outbox is freed.
    TTableCursor& servers = m_db.FDServers;
    servers.OnNewRecord = [this](TTableCursor& s) { FDServersNewRecord(s); };
    servers.BeforePost = [this](TTableCursor& s) { FDServersBeforePost(s); };
    servers.AfterPost = [this](TTableCursor& s) { FDServersAfterPost(s); };
    servers.AfterRowRequest = [this](TTableCursor& s) { FDServersAfterRowRequest(s); };
    servers.BeforeDelete = [this](TTableCursor& s) { FDServersBeforeDelete(s); };
    servers.AfterDelete = [this](TTableCursor& s) { FDServersAfterDelete(s); };
    servers.AfterCancel = [this](TTableCursor& s) { FDServersAfterCancel(s); };
    connect(&m_accounts, &telvora::Accounts::changed, this, &TTelvoraCore::accountChanged);
    connect(&m_accounts, &telvora::Accounts::removed, this, &TTelvoraCore::accountRemoved);
    connect(&m_accounts, &telvora::Accounts::reconnectRequested, this, &TTelvoraCore::ReconnectNow);
}

TTelvoraCore::~TTelvoraCore()
{
    // The sessions free their clients deaf, so nothing they report on the way
    // reaches a half-destroyed core.
    qDeleteAll(findChildren<AccountSession*>(Qt::FindDirectChildrenOnly));
    // What waits unacknowledged is sent again by the servers; a sync under
    // way ends first, and its answer is not delivered.
    m_storage.StopSync();
    m_incoming.Drop();
    // Conversations go before the outbox, since they were built on it.
    m_conversations.reset();
    TTableCursor& servers = m_db.FDServers;
    // Cleared so that a later cursor event cannot call into the destroyed core.
    servers.OnNewRecord = servers.BeforePost = servers.AfterPost = servers.AfterRowRequest = nullptr;
    servers.BeforeDelete = servers.AfterDelete = servers.AfterCancel = nullptr;
    m_outbox.reset();
}

// The client registry exists only between CreateRegistries and FreeRegistries. While it is absent,
// client returns null and the methods that start, stop or pause sessions do nothing.
void TTelvoraCore::CreateRegistries()
{
    m_mqtts = std::make_unique<TRegistry<telvora::IMqttClient>>();
    m_conversations->CreateRegistry();
}

void TTelvoraCore::FreeRegistries()
{
    m_mqtts.reset();
    m_conversations->FreeRegistry();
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
    // What the accounts last received shows until their servers answer.
    m_db.KnownLists().Open();
    // Each account's key pairs its id with the MqttStr of its host, port (or zero) and username.
    QList<TReceivedLists::AccountKey> keys;
    for (const telvora::Account& account : m_accounts.All())
        keys.append({account.id, MqttStr(account.host, account.portOrZero(), account.username)});
    m_lists.LoadKnown(keys);
    // With searchLater the caller opens search afterwards through OpenSearchLater.
    if (!searchLater)
        OpenSearch();
    m_storage.Start();
    LoadOutbox();
    MoveLegacyPasswords();
}

// Returns at once when m_searchOpened is set. Otherwise it tries the index first; when that
// raises, it opens search without the index, so Find scans the history. When that raises too,
// search stays unopened for this run.
void TTelvoraCore::OpenSearchLater()
{
    if (m_searchOpened)
        return;
    try {
        OpenSearch();
        return;
    } catch (const telvora::Error& e) {
        log(QStringLiteral("Search: the full-text index cannot be opened, the chat history is scanned: ") + e.message());
    }
    try {
        OpenSearch(false);
    } catch (const telvora::Error& e) {
        // The file's own fault is reported by the storage check; search tries again at the next start.
        log(QStringLiteral("Search: ") + e.message());
    }
}

// ---- log ----------------------------------------------------------------

void TTelvoraCore::WriteLog(const QString& line)
{
    // log puts the time stamp in front; WriteLog takes the line as given.
    m_log.Write(line);
    emit logLine(line);
}

void TTelvoraCore::log(const QString& line)
{
    WriteLog(NowStr() + QStringLiteral(": ") + line);
}

// What the user must see goes three ways: the Qt warning category, the time-stamped log, and
// userMessage for the window.
void TTelvoraCore::tell(const QString& text)
{
    qCWarning(lcCore).noquote() << text;
    log(text);
    emit userMessage(text);
}

// Only accounts that are not online count: Offline is set when there is any, and Updated is the
// oldest valid update time among them. Example: two offline accounts updated 5 and 20 minutes ago
// give the time of 20 minutes ago, and an invalid time is skipped. With every account online,
// Offline stays false and Updated stays invalid.
TTelvoraCore::TListsAge TTelvoraCore::ListsAge(bool infos) const
{
    TListsAge age;
    for (const telvora::Account& account : m_accounts.All()) {
        if (m_health.State(account.id).Phase == TAccountHealth::TPhase::Online)
            continue;
        age.Offline = true;
        const QDateTime when = infos ? m_lists.InfosUpdated(account.id) : m_lists.ChatsUpdated(account.id);
        if (when.isValid() && (!age.Updated.isValid() || when < age.Updated))
            age.Updated = when;
    }
    return age;
}

// ---- connections ----------------------------------------------------------

telvora::IMqttClient* TTelvoraCore::client(const QString& id) const
{
    return m_mqtts ? m_mqtts->Find(id) : nullptr;
}

AccountSession* TTelvoraCore::session(const QString& id) const
{
    telvora::IMqttClient* found = client(id);
    // The session is the client's Qt parent; a client whose parent is not an AccountSession gives
    // null.
    return found ? qobject_cast<AccountSession*>(found->parent()) : nullptr;
}

void TTelvoraCore::SetMqttClientValues(AccountSession& session, const telvora::Account& account)
{
    const QString id = account.id;
    // The TLS options are taken now. The callback applies options that arrive later to whatever
    // session is found by id at that time, and a failing apply is told to the user rather than
    // raised.
    const telvora::TlsOptions tls = m_accounts.TlsOptionsOf(id, [this, id](const telvora::TlsOptions& late) {
        if (AccountSession* s = this->session(id))
            try {
                s->ApplyTls(late);
            } catch (const telvora::Error& error) {
                tell(error.message());
            }
    });
    session.Configure({account.host, account.portOrZero(), account.username, id, tls});
}

void TTelvoraCore::StartMqtts()
{
    for (const telvora::Account& account : m_accounts.All())
        MayBeAddMqtts(account);
}

void TTelvoraCore::MayBeAddMqtts(const telvora::Account& account)
{
    // A new account gets a session, made as the core's child and registered under its id. An
    // existing one is stopped first. When its host, port or username changed, what it received is
    // forgotten under the old server string. Either way the session is then configured and
    // started.
    if (!m_mqtts)
        return;
    const QString& id = account.id;
    AccountSession* current = session(id);
    if (!current) {
        std::unique_ptr<telvora::IMqttClient> client = CreateMqttClient();
        telvora::IMqttClient* raw = client.get();
        current = new AccountSession(std::move(client), m_services, this);
        m_mqtts->Add(id, raw);
    } else {
        current->Stop();
        // Another server or user: what the old one sent no longer belongs here.
        const telvora::IMqttClient& client = current->Client();
        if (client.Host() != account.host || client.Port() != account.portOrZero()
            || client.Username() != account.username)
            ForgetAccount(id, MqttStr(client).trimmed());
    }
    SetMqttClientValues(*current, account);
    current->Start();
}

void TTelvoraCore::StopMqtt(const QString& id)
{
    if (!m_mqtts)
        return;
    // The id leaves the registry in any case. The health entry, the session itself and the
    // outbox's online state go only when a session existed.
    AccountSession* stopping = session(id);
    if (stopping)
        stopping->Stop();
    m_mqtts->Remove(id);
    if (!stopping)
        return;
    m_health.Forget(id);
    delete stopping;
    m_outbox->AccountOffline(id);
}

void TTelvoraCore::StopMqtts()
{
    // What the connections have read is filed, synced and acknowledged before
    // the goodbye, while they are all open, within one bound for all. A sync
    // the worker runs meanwhile answers later for what is acknowledged already.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AccountSession::CloseMs);
    // Each enabled session hands over what it read. The lists then keep their infos, and the batch
    // files everything by the same deadline. A count of what still waits is logged together with
    // its fault.
    if (m_mqtts)
        for (const auto& entry : *m_mqtts)
            if (entry.second && entry.second->Enabled())
                entry.second->TakeReceived(deadline);
    m_lists.KeepInfosNow();
    if (!m_incoming.FileAll(deadline) && m_incoming.Waiting() > 0)
        log(QStringLiteral("%1 received messages could not be stored and are given up: %2")
                .arg(m_incoming.Waiting())
                .arg(m_incoming.FaultText()));
    // Without a registry there is nothing to deactivate and the outbox is not flushed.
    if (!m_mqtts)
        return;
    // Every registered session deactivates, enabled or not, before the outbox flushes.
    for (const auto& entry : *m_mqtts)
        if (entry.second)
            entry.second->Activate(false);
    m_outbox->Flush();
}

void TTelvoraCore::ReconnectNow(const QString& id)
{
    if (AccountSession* s = session(id))
        s->ReconnectNow();
}

void TTelvoraCore::pauseReading(bool pause)
{
    // Reading pauses or resumes for every session at once, and each change is logged.
    if (!m_mqtts)
        return;
    log(pause ? QStringLiteral("Too many messages waiting to be stored; reading paused.")
              : QStringLiteral("Reading again."));
    for (const auto& entry : *m_mqtts)
        if (entry.second)
            entry.second->SetReading(!pause);
}

// ---- chats ----------------------------------------------------------------

void TTelvoraCore::SendChat(const QString& accountID, const QString& chatID, const QString& text,
                            const QString& guid)
{
    telvora::IMqttClient* account = client(accountID);
    // Without a client for the account, nothing is published; otherwise the publication goes out
    // at least once, under the account's username as writer.
    if (!account)
        return;
    const auto out = telvora::Conversations::PublicationOf(accountID, chatID, text, guid, account->Username());
    account->Publish(out.Topic, out.Payload, qtAT_LEAST_ONCE, false);
}

void TTelvoraCore::ksChatSendButtonClick(TChatConversation& Sender, const QString& text)
{
    const telvora::IMqttClient* account = client(Sender.MqttID);
    // The message is saved as outgoing even when the account has no client, with kUnknownUser as
    // its writer.
    SaveChatOut(Sender.MqttID, Sender.ChatID, text, account ? account->Username() : kUnknownUser);
}

// ---- accounts -------------------------------------------------------------

void TTelvoraCore::accountChanged(const QString& id)
{
    // An id that no longer finds an account is ignored.
    if (const std::optional<telvora::Account> account = m_accounts.Find(id))
        MayBeAddMqtts(*account);
}

void TTelvoraCore::accountRemoved(const QString& id)
{
    // A deleted account stops talking to its server, and nothing it received
    // stays on the screens (its TLS settings and secrets go in Accounts).
    if (const telvora::IMqttClient* account = client(id))
        ForgetAccount(id, MqttStr(*account).trimmed());
    else
        ForgetAccount(id, QString()); // no client: its kept lists and chats go all the same
    // Stopped only after forgetting, so the server string is read while the client still exists.
    StopMqtt(id);
    // Its unsent messages go with it, kept in the history as abandoned.
    try {
        // A failure here is told to the user instead of raised, as the account is already stopped
        // and forgotten.
        m_outbox->RemoveAccount(id);
    } catch (const telvora::Error& error) {
        tell(error.message());
    }
}
