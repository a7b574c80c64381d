#pragma once

#include "core/AccountCredentials.h"
#include "core/AccountHealth.h"
#include "core/ChatActivity.h"
#include "core/ChatConversation.h"
#include "core/CredentialStore.h"
#include "core/IMqttClient.h"
#include "core/IncomingBatch.h"
#include "core/LogBook.h"
#include "core/OutboxSender.h"
#include "core/ReceivedLists.h"
#include "core/Registry.h"
#include "core/Search.h"
#include "store/MemTable.h"
#include "store/TelvoraDatabase.h"
#include "store/WalSync.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The application core behind the main window: it runs the start-up and
// shutdown steps, keeps the registries, the connections and registration, and
// files what arrives. The work itself lives in classes of its own: the chat
// history in the store (TChatHistory), the meaning of a received message in
// the router (telvora::route::Route), the received infos and chats in
// TReceivedLists, a conversation's bubbles in TChatConversation, passwords in
// TAccountCredentials. No widget classes here, so all of it runs headless.
//
// How the screens use it:
// - Log: show LogBook() (bounded, newest lines; its `added` signal per line);
//   `logLine` still carries each finished line whole.
// - Infos and chat list: bind views to FDMemInfos() and FDMemChats() (roles per
//   field, see TMemTable). Selecting a chat = FDMemChats().SetRecNo(row); then
//   GetChatFrame() returns (creating when needed) its conversation.
// - Conversations: made when a chat is opened (GetChatFrame, GetChatFrameByID),
//   never for a message alone: a chat not opened reads its history when it is.
//   `chatCreated` fires once per new conversation; beyond the newest few opened,
//   the least recently opened ones are released again (`chatClosed`). The window's send reaction calls ksChatSendButtonClick(conversation,
//   text), which stores, shows and publishes; when it returns the window empties
//   the edit line, when it raises the window shows the error and keeps the text.
//   The view never adds bubbles itself.
// - Accounts: edit FDServers() as usual; the cursor's reactions are bound here
//   and handed to TAccountCredentials for the password box (see there).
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
    // cannot be opened leaves search scanning the history, and says why in the log.
    // Nothing once the index is open. Never raises.
    void OpenSearchLater();
    // Hands passwords an earlier version kept in the `password` column to the
    // credential store; returns before the store answers (TAccountCredentials).
    void MoveLegacyPasswords() { m_credentials.MoveLegacyPasswords(); }
    // One MQTT client per stored account, created, configured, registered and switched on.
    void StartMqtts();

    // Shutdown steps.
    void StopMqtts();         // switches every client off; they stay registered
    void FreeRegistries();    // `Mqtts`, then `Chats`; the objects are not freed

    // Connections.
    // Starts or restarts the client of the account in the current row of FDServers.
    void MayBeAddMqtts();
    // Switches the account's client off, unregisters and frees it; unknown id: nothing.
    void StopMqtt(const QString& id);
    // A new client owned by the core (the factory decides its class).
    telvora::IMqttClient* CreateMqttClient();
    // Configures the client from the current row of FDServers and binds the handlers.
    void SetMqttClientValues(telvora::IMqttClient& client);
    // The account's TLS settings (plain TCP when it has none).
    telvora::TlsOptions TlsOptionsOf(const QString& accountId);
    void OnOnline(telvora::IMqttClient& Sender);
    void OnOffLine(telvora::IMqttClient& Sender, bool Graceful);
    void OnMon(telvora::IMqttClient& Sender, const QString& aStr);
    // The client's connection state changed: the account's health follows, and
    // a failed attempt is logged with its reason.
    void OnState(telvora::IMqttClient& Sender);
    // The account's client tries to connect at once instead of waiting; unknown id: nothing.
    void ReconnectNow(const QString& id);
    // The connection state of every account with a client.
    TAccountHealth& Health() { return m_health; }

    // Routing of every delivered message. A chat message that arrives here
    // (already acknowledged by its client) is filed at once.
    void OnMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos,
               bool aRetained);
    // The same for a client that waits for our word: a chat message is
    // acknowledged once its row is committed (see TIncomingBatch), anything
    // else once it is handled. Never raises.
    void OnDeferredMsg(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                       TMQTTQOSType aQos, bool aRetained, telvora::IMqttClient::TAck aAck);

    // The received chat messages on their way into the history.
    TIncomingBatch& Incoming() { return m_incoming; }
    // What is wrong with the database file now: a fault of filing (see
    // TIncomingBatch), else one the file check found (read-only at start,
    // deleted or replaced while running); None when all is well.
    TStorageFault StorageProblem() const;
    // Checks the file now (also done every FileCheckMs): still there, still
    // the one opened, and writable. Never raises.
    void CheckStorage();
    static constexpr int FileCheckMs = 2000;

    // Chats.
    // The conversation of the current FDMemChats row, created when needed; null without a current row.
    TChatConversation* GetChatFrame();
    TChatConversation* GetChatFrameByID(const QString& chatID, const QString& accountID);
    // Conversations opened most recently that stay when another is opened:
    // each holds a page of bubbles and its view in the window.
    static constexpr int KeepConversations = 8;
    // Fills the conversation from the history of the chat.
    void LoadChat(const QString& chatID, TChatConversation& view);
    void SaveChatIn(const QString& accountID, const QString& chatID, const QString& text, const QString& userName,
                    const QString& guid);
    void SaveChatOut(const QString& accountID, const QString& chatID, const QString& text, const QString& userName);
    void SendChat(const QString& accountID, const QString& chatID, const QString& text, const QString& guid);
    // The send button of a conversation. Raises telvora::Error, with nothing
    // stored or shown, when the database refuses the message or it is too
    // large for one PUBLISH (the message is then MessageTooLarge).
    void ksChatSendButtonClick(TChatConversation& Sender, const QString& text);
    // Unread counts, newest messages, the chat being looked at, the notification switch.
    TChatActivity& Activity() { return m_activity; }
    // An account that went away or now points elsewhere: its infos and chats
    // leave the lists and its conversations close (`chatClosed`). `mqttStr` is
    // the account's list key as it was (host, port and user name).
    void ForgetAccount(const QString& accountID, const QString& mqttStr);
    static constexpr const char* MessageTooLarge = "The message is too large to send.";

    // Delivery of the messages the user writes (see TOutboxSender).
    TOutboxSender& Outbox() { return *m_outbox; }
    // Messages of the account not delivered yet (for the delete confirmation).
    int UnsentCount(const QString& accountId) const { return m_outbox->UnsentCount(accountId); }
    // Whether the chat holds messages not delivered yet (the chat list marks it).
    bool HasUndelivered(const QString& chatId) const { return m_outbox->HasUndelivered(chatId); }
    // "Not delivered — click to send again": queues the failed message of this
    // history row once more (same guid); false when it is not failed.
    bool RetryOutgoing(qint64 rowId) { return m_outbox->Retry(rowId); }

    // Reactions of FDServers, bound at construction.
    void FDServersNewRecord(TTableCursor& Sender);
    void FDServersBeforePost(TTableCursor& Sender);
    void FDServersAfterPost(TTableCursor& Sender);
    void FDServersAfterRowRequest(TTableCursor& Sender);
    void FDServersBeforeDelete(TTableCursor& Sender);
    void FDServersAfterDelete(TTableCursor& Sender);
    void FDServersAfterCancel(TTableCursor& Sender);
    // What the `password` column and field hold instead of a password.
    static QString PasswordPlaceholder();

    TTelvoraDatabase& Database() { return m_db; }
    TTableCursor& FDServers() { return m_db.FDServers; }
    TTableCursor& FDChats() { return m_db.FDChats; }
    TMemTable& FDMemInfos() { return m_lists.Infos; }
    TMemTable& FDMemChats() { return m_lists.Chats; }
    // One search over the chat history, the infos and given log lines.
    TSearch& Search() { return m_search; }

    TRegistry<telvora::IMqttClient>* Mqtts() const { return m_mqtts.get(); }
    TRegistry<TChatConversation>* Chats() const { return m_chats.get(); }

    // The user figures of outgoing and incoming bubbles, 24x24.
    static QImage ImageIn();
    static QImage Imageout();

    // Which class CreateMqttClient makes; tests put a fake here.
    void SetMqttClientFactory(TMqttClientFactory factory) { m_factory = std::move(factory); }
    telvora::CredentialStore& Credentials() { return m_credentials.Store(); }
    // The password and key passphrase bookkeeping (the editor hands it the passphrase box).
    TAccountCredentials& AccountCredentials() { return m_credentials; }
    // Which credential store the accounts use; tests put a fake here.
    void SetCredentialStore(std::unique_ptr<telvora::CredentialStore> store) { m_credentials.SetStore(std::move(store)); }

    // The one road for log lines: into the log book (and its file), then `logLine`.
    void WriteLog(const QString& line);
    TLogBook& LogBook() { return m_log; }

signals:
    // One finished line of the log.
    void logLine(const QString& line);
    // StorageProblem() or the number of waiting messages changed.
    void storageChanged();
    // A conversation was created for a chat being opened.
    void chatCreated(TChatConversation* conversation);
    // A received chat message was stored (not a duplicate); the window may notify.
    void chatMessageReceived(const QString& accountID, const QString& chatID, const QString& userName,
                             const QString& text);
    // The conversation was taken out of the registry and is freed after this
    // signal's event-loop pass: drop its view now.
    void chatClosed(TChatConversation* conversation);
    // A plain message for the user (also written to the log).
    void userMessage(const QString& text);
    // A credential job for the account ended (after a post or delete).
    void credentialDone(const QString& accountId, bool ok);
    // The chat got its first, or lost its last, message not delivered yet.
    void undeliveredChanged(const QString& chatId, bool undelivered);

private:
    QString mqttLine(const telvora::IMqttClient& client, const QString& text) const;
    // The chat's conversation; created, loaded and announced when there is none yet.
    // A null title keeps the conversation's default.
    TChatConversation* openConversation(const QString& chatID, const QString& accountID, const QString& title);
    // Shows a row just stored in its conversation, when the chat has one.
    void showStored(const QString& chatID, const THistoryRow& row);
    void tell(const QString& text);
    // Takes the conversation out of the registry and frees it after `chatClosed`.
    void releaseConversation(TChatConversation* conversation);
    // Routes and handles one message; `fileNow` files a chat message at once.
    void handleMessage(telvora::IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                       telvora::IMqttClient::TAck aAck, bool fileNow);
    void setFileFault(TStorageFault fault, const QString& text);
    // The database's write-ahead log.
    QString walPath() const;

    TLogBook m_log;
    TTelvoraDatabase m_db;
    // Uses the database and our registry of clients; goes before the database.
    std::unique_ptr<TOutboxSender> m_outbox;
    TReceivedLists m_lists;
    TAccountHealth m_health;
    TChatActivity m_activity;
    std::unique_ptr<TRegistry<telvora::IMqttClient>> m_mqtts;
    std::unique_ptr<TRegistry<TChatConversation>> m_chats;
    TMqttClientFactory m_factory;
    TSearch m_search{m_db.Search(), m_lists.Infos, m_lists.Chats, [this](const QString& line) { WriteLog(line); }};
    TIncomingBatch m_incoming{m_db.History(),
                              {[this](const QString& line) { WriteLog(line); },
                               [this](const TIncomingBatch::Message& m, const THistoryRow& row) {
                                   receivedStored(m.AccountID, m.ChatID, m.UserName, m.Text, row);
                               },
                               [this](bool pause) { pauseReading(pause); },
                               [this] { return m_fileFault; },
                               {},
                               {}},
                              this};
    // Syncs the write-ahead log for m_incoming off this thread; made at the
    // first sync. Declared after m_incoming: goes first, and its answers with it.
    std::unique_ptr<TWalSync> m_walSync;
    void pauseReading(bool pause);
    // A received row committed: shown, counted as unread and announced.
    void receivedStored(const QString& accountID, const QString& chatID, const QString& userName,
                        const QString& text, const THistoryRow& row);
    // The file as opened (device and inode), to notice it deleted or replaced.
    QByteArray m_fileIdentity;
    TStorageFault m_fileFault = TStorageFault::None;
    QTimer m_fileCheck;
    bool m_searchOpened = false;
    // The password bookkeeping of FDServers; declared after m_db, whose cursor it uses.
    TAccountCredentials m_credentials{m_db.FDServers,
                                      {[this](const QString& line) { WriteLog(line); },
                                       [this](const QString& text) { tell(text); },
                                       [this](const QString& id, bool ok) { emit credentialDone(id, ok); }}};
};
