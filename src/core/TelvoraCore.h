#pragma once

#include "core/AccountCredentials.h"
#include "core/AccountHealth.h"
#include "core/AccountSession.h"
#include "core/Accounts.h"
#include "core/ChatActivity.h"
#include "core/ChatConversation.h"
#include "core/Conversations.h"
#include "core/CredentialStore.h"
#include "core/HeapTrim.h"
#include "core/IMqttClient.h"
#include "core/IncomingBatch.h"
#include "core/LogBook.h"
#include "core/OutboxSender.h"
#include "core/ReceivedLists.h"
#include "core/Registry.h"
#include "core/Search.h"
#include "core/StorageWatch.h"
#include "core/MemTable.h"
#include "store/TelvoraDatabase.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The application core behind the main window: it builds the services and
// wires them, runs the start-up and shutdown steps, and keeps the established
// entries the window and the tests call, each a forwarder to the service that
// does the work:
// - each account's connection is a telvora::AccountSession (client,
//   registration, health, what it receives, the acknowledgements of what it sent);
// - the chats opened and what is written in them: telvora::Conversations;
// - received chat messages on their way into the history: TIncomingBatch;
// - the database file's health: telvora::StorageWatch;
// - delivery of what the user writes: TOutboxSender; received infos and
//   chats: TReceivedLists; passwords: TAccountCredentials; search: TSearch.
// No widget classes here, so all of it runs headless.
//
// How the screens use it:
// - Log: show LogBook() (bounded, newest lines; its `added` signal per line);
//   `logLine` still carries each finished line whole.
// - Infos and chat list: bind views to FDMemInfos() and FDMemChats() (roles per
//   field, see TMemTable). Selecting a chat = FDMemChats().SetRecNo(row); then
//   GetChatFrame() returns (creating when needed) its conversation.
// - Conversations: made when a chat is opened (GetChatFrame, GetChatFrameByID),
//   never for a message alone; `chatCreated` fires once per new conversation;
//   beyond the newest few opened, the least recently opened are released
//   again (`chatClosed`). The window's send reaction calls
//   ksChatSendButtonClick(conversation, text), which stores, shows and
//   publishes; when it returns the window empties the edit line, when it
//   raises the window shows the error and keeps the text.
// - Accounts: saved, removed and secured through Accounts() (telvora::Accounts);
//   the core follows its `changed` and `removed`. A post or delete on FDServers()
//   itself takes the same road (the cursor's reactions are bound here).
// - `userMessage`: a plain sentence for the user (a dialog on a real display,
//   stderr headless); it is also written to the log.
class TTelvoraCore : public QObject {
    Q_OBJECT
public:
    using TMqttClientFactory = std::function<std::unique_ptr<telvora::IMqttClient>()>;

    explicit TTelvoraCore(QObject* parent = nullptr);
    ~TTelvoraCore() override;

    // Start-up steps, in the order the window runs them.
    void CreateRegistries();  // `Mqtts`, then `Chats`
    void CreateDB() { m_db.CreateDB(); }
    void OpenDB() { m_db.OpenDB(); }
    void CreateTables() { m_db.CreateTables(); }
    void AlterTables() { m_db.AlterTables(); }
    void OpenTables() { m_db.OpenTables(); }
    // Reads the messages still to be delivered from the outbox (after OpenTables).
    void LoadOutbox() { m_outbox->Load(); }
    // The steps before the screens exist, in their order: CreateRegistries,
    // CreateDB, OpenDB, CreateTables, AlterTables, OpenTables, OpenSearch, LoadOutbox, MoveLegacyPasswords.
    // With `searchLater` OpenSearch is left out, for OpenSearchLater().
    void OpenStore(bool searchLater = false);
    // Opens the history's search index and starts filling it (TSearch::Open).
    void OpenSearch(bool allowIndex = true)
    {
        m_search.Open(allowIndex);
        m_searchOpened = true;
    }
    // OpenSearch for a start that left it out (the window opens the index once
    // it is on the screen; rows stored meanwhile are added then). An index that
    // cannot be opened leaves search scanning the history, and says why in the
    // log: for a passing cause (locked, full) until a later try opens it (TSearch),
    // otherwise for the session. Nothing once the index is open. Never raises.
    void OpenSearchLater();
    // Hands passwords an earlier version kept in the `password` column to the
    // credential store; returns before the store answers (TAccountCredentials).
    void MoveLegacyPasswords() { m_accounts.Credentials().MoveLegacyPasswords(); }
    // One session per stored account (Accounts().All()), its client configured, registered and switched on.
    void StartMqtts();

    // Shutdown steps.
    // Switches every client off; they stay registered. Before the DISCONNECTs,
    // what the connections have read is filed and acknowledged (within
    // AccountSession::CloseMs; what the file refuses is given up, and the log says so).
    void StopMqtts();
    void FreeRegistries();    // `Mqtts`, then `Chats`; the objects are not freed
    // Last: the write-ahead log is copied into the file now, with others still
    // reading it: closing the connection would do it later holding the file
    // for itself, and a start right after the window closed (the profile is
    // given up before this) could not open the file meanwhile. Busy or
    // failing: closing tries again.
    void CloseStore() { m_db.Checkpoint(); }

    // Connections.
    // Starts or restarts the session of the account.
    void MayBeAddMqtts(const telvora::Account& account);
    // Switches the account's client off, unregisters and frees it; unknown id: nothing.
    void StopMqtt(const QString& id);
    // A new client (the factory decides its class).
    std::unique_ptr<telvora::IMqttClient> CreateMqttClient() { return m_factory(); }
    // Configures the session from the account.
    void SetMqttClientValues(telvora::AccountSession& session, const telvora::Account& account);
    void OnOnline(telvora::IMqttClient& Sender) { telvora::AccountSession::Online(m_services, Sender); }
    void OnOffLine(telvora::IMqttClient& Sender, bool Graceful)
    {
        telvora::AccountSession::Offline(m_services, Sender, Graceful);
    }
    void OnMon(telvora::IMqttClient& Sender, const QString& aStr)
    {
        telvora::AccountSession::Monitor(m_services, Sender, aStr);
    }
    // The client's connection state changed: the account's health follows, and
    // a failed attempt is logged with its reason.
    void OnState(telvora::IMqttClient& Sender) { telvora::AccountSession::StateChanged(m_services, Sender); }
    // The account's client tries to connect at once instead of waiting; unknown id: nothing.
    void ReconnectNow(const QString& id);
    // The connection state of every account with a client.
    TAccountHealth& Health() { return m_health; }

    // Routing of a delivered message, for any client. A chat message that
    // arrives here (already acknowledged by its client) is filed at once.
    void OnMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType /*aQos*/,
               bool /*aRetained*/)
    {
        telvora::AccountSession::Received(m_services, Sender, aTopic, aMessage, {}, true);
    }

    // The received chat messages on their way into the history.
    TIncomingBatch& Incoming() { return m_incoming; }
    // What is wrong with the database file now (see telvora::StorageWatch).
    TStorageFault StorageProblem() const { return m_storage.Problem(); }
    void CheckStorage() { m_storage.Check(); }
    telvora::StorageWatch& Storage() { return m_storage; }
    static constexpr int FileCheckMs = telvora::StorageWatch::FileCheckMs;

    // Chats (see telvora::Conversations).
    TChatConversation* GetChatFrame() { return m_conversations->OpenCurrent(); }
    TChatConversation* GetChatFrameByID(const QString& chatID, const QString& accountID)
    {
        return m_conversations->OpenByID(chatID, accountID);
    }
    static constexpr int KeepConversations = telvora::Conversations::KeepConversations;
    void LoadChat(const QString& chatID, TChatConversation& view) { m_conversations->Load(chatID, view); }
    // Files a received message now, through the incoming batch (unless the
    // chat holds its guid already).
    void SaveChatIn(const QString& accountID, const QString& chatID, const QString& text, const QString& userName,
                    const QString& guid)
    {
        m_incoming.Add({accountID, chatID, text, userName, guid, QDateTime::currentDateTime(), {}, QString()});
        m_incoming.Flush();
    }
    void SaveChatOut(const QString& accountID, const QString& chatID, const QString& text, const QString& userName)
    {
        m_conversations->SaveOut(accountID, chatID, text, userName);
    }
    // Publishes at once on the account's client, outside the outbox.
    void SendChat(const QString& accountID, const QString& chatID, const QString& text, const QString& guid);
    // The send button of a conversation. Raises telvora::Error, with nothing
    // stored or shown, when the database refuses the message or it is too
    // large for one PUBLISH (the message is then MessageTooLarge).
    void ksChatSendButtonClick(TChatConversation& Sender, const QString& text);
    // Unread counts, newest messages, the chat being looked at, the notification switch.
    TChatActivity& Activity() { return m_activity; }
    void ForgetAccount(const QString& accountID, const QString& mqttStr)
    {
        m_conversations->ForgetAccount(accountID, mqttStr);
    }
    static constexpr const char* MessageTooLarge = telvora::Conversations::MessageTooLarge;

    // Delivery of the messages the user writes (see TOutboxSender).
    TOutboxSender& Outbox() { return *m_outbox; }
    // Messages of the account not delivered yet (for the delete confirmation).
    int UnsentCount(const QString& accountId) const { return m_outbox->UnsentCount(accountId); }
    // Whether the chat holds messages not delivered yet (the chat list marks it).
    bool HasUndelivered(const QString& chatId) const { return m_outbox->HasUndelivered(chatId); }
    // "Not delivered — click to send again": queues the failed message of this
    // history row once more (same guid); false when it is not failed.
    bool RetryOutgoing(qint64 rowId) { return m_outbox->Retry(rowId); }

    // Reactions of FDServers, bound at construction: a row posted or deleted
    // on the cursor itself goes the road of Accounts().Save / Remove.
    void FDServersNewRecord(TTableCursor& Sender) { telvora::Accounts::NewRow(Sender); }
    void FDServersBeforePost(TTableCursor& Sender) { m_accounts.PostingRow(Sender); }
    void FDServersAfterPost(TTableCursor& Sender) { m_accounts.PostedRow(Sender); }
    void FDServersAfterRowRequest(TTableCursor& Sender) { StopMqtt(Sender.FieldByName(QStringLiteral("ID")).toString()); }
    void FDServersBeforeDelete(TTableCursor& Sender) { m_accounts.DeletingRow(Sender); }
    void FDServersAfterDelete(TTableCursor& /*Sender*/) { m_accounts.DeletedRow(); }
    void FDServersAfterCancel(TTableCursor& /*Sender*/) { m_accounts.Discard(); }
    // What the `password` column and field hold instead of a password.
    static QString PasswordPlaceholder() { return TAccountCredentials::Placeholder(); }

    TTelvoraDatabase& Database() { return m_db; }
    TTableCursor& FDServers() { return m_db.FDServers; }
    TTableCursor& FDChats() { return m_db.FDChats; }
    TMemTable& FDMemInfos() { return m_lists.Infos; }
    TMemTable& FDMemChats() { return m_lists.Chats; }
    // How current the infos (`infos`) or the chat list are: whether an account
    // is not online, and the oldest time such an account's list last came
    // (invalid when none of them has received one yet). The lists show what was
    // last received (kept in the file) while no server answers.
    struct TListsAge {
        bool Offline = false;
        QDateTime Updated;
    };
    TListsAge ListsAge(bool infos) const;
    // One search over the chat history, the infos and given log lines.
    TSearch& Search() { return m_search; }

    TRegistry<telvora::IMqttClient>* Mqtts() const { return m_mqtts.get(); }
    TRegistry<TChatConversation>* Chats() const { return m_conversations->Registry(); }

    // The user figures of outgoing and incoming bubbles, 24x24.
    static QImage ImageIn() { return TBubbleModel::Picture(false); }
    static QImage Imageout() { return TBubbleModel::Picture(true); }

    // Which class CreateMqttClient makes; tests put a fake here.
    void SetMqttClientFactory(TMqttClientFactory factory) { m_factory = std::move(factory); }
    telvora::CredentialStore& Credentials() { return m_accounts.Credentials().Store(); }
    // The password and key passphrase bookkeeping.
    TAccountCredentials& AccountCredentials() { return m_accounts.Credentials(); }
    // Which credential store the accounts use; tests put a fake here.
    void SetCredentialStore(std::unique_ptr<telvora::CredentialStore> store)
    {
        m_accounts.Credentials().SetStore(std::move(store));
    }
    // The stored accounts: the window's commands and the SERVERS list.
    telvora::Accounts& Accounts() { return m_accounts; }

    // The one road for log lines: into the log book (and its file), then `logLine`.
    void WriteLog(const QString& line);
    TLogBook& LogBook() { return m_log; }
    // Why the log file cannot be written ("disk full"), empty while it can
    // (messages are stored all the same; see TLogBook).
    QString LogFileProblem() const { return m_log.FileProblem(); }

signals:
    // One finished line of the log.
    void logLine(const QString& line);
    // StorageProblem() or the number of waiting messages changed.
    void storageChanged();
    // LogFileProblem() changed.
    void logFileChanged();
    // A conversation was created for a chat being opened.
    void chatCreated(TChatConversation* conversation);
    // A received chat message of someone else was stored (not a duplicate, not
    // written under the account's own user name); the window may notify.
    void chatMessageReceived(const QString& accountID, const QString& chatID, const QString& userName,
                             const QString& text);
    // The conversation was taken out of the registry and is freed after this
    // signal's event-loop pass: drop its view now.
    void chatClosed(TChatConversation* conversation);
    // A plain message for the user (also written to the log).
    void userMessage(const QString& text);
    // A credential job for the account ended (after a post or delete).
    void credentialDone(const QString& accountId, bool ok);
    // The account's infos or chat list changed (received, read at start, forgotten).
    void listsChanged(const QString& accountId);
    // The chat got its first, or lost its last, message not delivered yet.
    void undeliveredChanged(const QString& chatId, bool undelivered);

private:
    void tell(const QString& text);
    // A line of the core's own: "<now>: <line>".
    void log(const QString& line);
    // All clients stop (true) or resume (false) reading.
    void pauseReading(bool pause);
    // The account's registered client, and its session; null when none.
    telvora::IMqttClient* client(const QString& id) const;
    telvora::AccountSession* session(const QString& id) const;

    TLogBook m_log;
    // Each received message is noted (through the sessions' log line); a burst ends in one trim.
    THeapTrim m_heapTrim{this};
    TTelvoraDatabase m_db;
    std::unique_ptr<TOutboxSender> m_outbox;
    TReceivedLists m_lists;
    TAccountHealth m_health;
    TChatActivity m_activity;
    // The clients of the sessions, which are our children and own them.
    std::unique_ptr<TRegistry<telvora::IMqttClient>> m_mqtts;
    TMqttClientFactory m_factory;
    TSearch m_search;
    std::unique_ptr<telvora::Conversations> m_conversations;
    TIncomingBatch m_incoming;
    // Declared after m_incoming: its sync goes first, and its answers with it.
    telvora::StorageWatch m_storage;
    const telvora::AccountSession::Services m_services;
    bool m_searchOpened = false;
    // The accounts and their password bookkeeping; declared after m_db, whose cursor and gateway it uses.
    telvora::Accounts m_accounts;
    // The account was written: its session (re)starts from it.
    void accountChanged(const QString& id);
    // An account's row is gone: its session, lists and unsent messages go with it.
    void accountRemoved(const QString& id);
};
