#pragma once

#include "store/ChatHistory.h"
#include "store/KnownLists.h"
#include "store/SearchIndex.h"
#include "store/Outbox.h"
#include "store/SqlGateway.h"
#include "store/TableCursor.h"

#include <QByteArray>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

// The local database of the program: the connection `FDConnection` behind its
// gateway, the repositories on it, and the table cursors `FDServers`, `FDChats`
// and `FDTelvora`, whose declared fields drive the column migration.
class TTelvoraDatabase : public QObject {
    Q_OBJECT
public:
    explicit TTelvoraDatabase(QObject* parent = nullptr);
    ~TTelvoraDatabase() override;

    // The start-up steps of the database, in the order they must run.
    void CreateDB();
    void OpenDB();
    void CreateTables();
    void AlterTables();
    void OpenTables();

    // Runs AlterTable for FDTelvora, FDServers and FDChats, in this order.
    void CheckTables();

    const QString& ConnectionName() const { return m_connectionName; }
    QSqlDatabase FDConnection() const;
    const telvora::SqlGateway& Gateway() const { return m_gateway; }
    // The path of the open file.
    QString FilePath() const { return m_gateway.FilePath(); }
    // Device and inode of the file at FilePath now, empty when none is there.
    QByteArray FileIdentity() const;
    // A write that is rolled back, then the first and the last row of the
    // history: raises what the file would answer the next message with.
    void CheckFile();
    // Copies the write-ahead log into the file; a busy or failing file is left
    // for closing to try again.
    void Checkpoint();
    // Reading and appending chat messages; `FDChats` is kept for the migration.
    TChatHistory& History() { return m_history; }
    // The full-text index of the history; opened by the core after OpenTables.
    TSearchIndex& Search() { return m_search; }
    // Messages the user wrote that are not delivered yet; shares the history's transactions.
    TOutbox& Outbox() { return m_outbox; }
    // The lists each account last received; opened by the core after OpenTables.
    TKnownLists& KnownLists() { return m_known; }

    TTableCursor FDServers;
    TTableCursor FDChats;
    TTableCursor FDTelvora;

private:
    QString m_connectionName;
    telvora::SqlGateway m_gateway{m_connectionName};
    TChatHistory m_history;
    TSearchIndex m_search{m_history, m_gateway};
    TOutbox m_outbox;
    TKnownLists m_known{m_gateway};
};
