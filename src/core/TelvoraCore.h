#pragma once

#include "core/Registry.h"
#include "store/TelvoraDatabase.h"

#include <QObject>
#include <QString>

#include <memory>

class TqvMQTTClient;
class TChatConversation;

// The application core behind the main window: the registries, the database,
// the connections, routing and chats. No widget classes here, so all of it runs
// headless; the window calls the start-up and shutdown steps in their order and
// shows what the core reports.
class TTelvoraCore : public QObject {
    Q_OBJECT
public:
    explicit TTelvoraCore(QObject* parent = nullptr);
    ~TTelvoraCore() override;

    // Start-up steps, in the order the window runs them.
    void CreateRegistries();  // `Mqtts`, then `Chats`
    void CreateDB() { m_db.CreateDB(); }
    void OpenDB() { m_db.OpenDB(); }
    void CreateTables() { m_db.CreateTables(); }
    void AlterTables() { m_db.AlterTables(); }
    void OpenTables() { m_db.OpenTables(); }
    void StartMqtts();

    // Shutdown steps.
    void StopMqtts();
    void FreeRegistries();    // `Mqtts`, then `Chats`; the objects are not freed

    TTelvoraDatabase& Database() { return m_db; }
    TTableCursor& FDServers() { return m_db.FDServers; }
    TTableCursor& FDChats() { return m_db.FDChats; }

    TRegistry<TqvMQTTClient>* Mqtts() const { return m_mqtts.get(); }
    TRegistry<TChatConversation>* Chats() const { return m_chats.get(); }

signals:
    // One finished line of the log.
    void logLine(const QString& line);

private:
    TTelvoraDatabase m_db;
    std::unique_ptr<TRegistry<TqvMQTTClient>> m_mqtts;
    std::unique_ptr<TRegistry<TChatConversation>> m_chats;
};
