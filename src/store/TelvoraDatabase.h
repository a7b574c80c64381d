#pragma once

#include "store/ChatHistory.h"
#include "store/SearchIndex.h"
#include "store/Outbox.h"
#include "store/TableCursor.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <memory>

class QSqlQuery;

// The local database of the program: the connection `FDConnection`, the query
// object `FDQuery`, and the table cursors `FDServers`, `FDChats` and `FDTelvora`,
// whose declared fields drive the column migration.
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
    void CheckTables(QSqlQuery& query);

    const QString& ConnectionName() const { return m_connectionName; }
    QSqlDatabase FDConnection() const;
    QSqlQuery& FDQuery();
    // Reading and appending chat messages; `FDChats` is kept for the migration.
    TChatHistory& History() { return m_history; }
    // The full-text index of the history; opened by the core after OpenTables.
    TSearchIndex& Search() { return m_search; }
    // Messages the user wrote that are not delivered yet; shares the history's transactions.
    TOutbox& Outbox() { return m_outbox; }

    TTableCursor FDServers;
    TTableCursor FDChats;
    TTableCursor FDTelvora;

private:
    QString m_connectionName;
    std::unique_ptr<QSqlQuery> m_query;
    TChatHistory m_history;
    TSearchIndex m_search{m_history, m_connectionName};
    TOutbox m_outbox;
};
