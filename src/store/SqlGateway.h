#pragma once

#include "base/Error.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <span>

class QSqlError;

namespace telvora {

// The one translation of a database failure into the project's error: the
// database's own reason (with the driver's, in brackets) and SQLite's result
// code, so every caller classifies the same failure the same way (StorageFault.h).
Error SqlFailure(const QSqlError& error);

// The way into the database file for everything in store: one named
// connection, statements prepared and run with bound values, every failure
// raised through SqlFailure. A small value: copies work on the same connection.
class SqlGateway {
public:
    explicit SqlGateway(QString connectionName);

    const QString& ConnectionName() const { return m_connectionName; }
    QSqlDatabase Connection() const;
    // The path of the file the connection is set to.
    QString FilePath() const;

    // A forward-only statement, prepared; a statement the database refuses raises.
    QSqlQuery Prepare(const QString& sql) const;
    // Runs a prepared statement with the values bound to it; a failure finishes
    // the statement (so a kept one holds no lock) and raises.
    static void Run(QSqlQuery& query);
    // Prepares `sql`, binds `values` in order and runs it; the rows, if any, are read from the result.
    QSqlQuery Run(const QString& sql, const QVariantList& values = {}) const;
    // The first column of the first row as a number; 0 without a row.
    qint64 Scalar(const QString& sql, const QVariantList& values = {}) const;
    bool HasTable(const QString& name) const;

    // Whether a commit waits until the disk holds it (synchronous FULL, as
    // every write does by default) or only until the write-ahead log has it
    // (NORMAL: the log is written, not synced; a caller that switches this off
    // makes its commits durable itself, by syncing the log). Off, a commit does
    // not run SQLite's automatic checkpoint either (whose syncs would wait for
    // the disk just the same): the caller checkpoints. Changed between
    // transactions only: SQLite refuses it inside one.
    void SetCommitWaitsForDisk(bool wait) const;

private:
    QString m_connectionName;
};

// A transaction that rolls back unless committed. It is handed to every write
// that belongs to it; transactions do not nest (SQLite refuses a second begin).
class Transaction {
public:
    // Begins at once with the write lock taken, so a busy file fails here, not half-way.
    explicit Transaction(const SqlGateway& gateway);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const SqlGateway& Gateway() const { return m_gateway; }
    // Work to run just before this transaction commits (set again: replaced);
    // what it raises fails the commit.
    void BeforeCommit(std::function<void()> work) { m_beforeCommit = std::move(work); }
    void Commit();

private:
    SqlGateway m_gateway;
    bool m_open = false;
    std::function<void()> m_beforeCommit;
};

// A repository's statements, each prepared once on first use and kept.
class PreparedStatements {
public:
    // `texts` must outlive this object (a static table of the repository).
    PreparedStatements(SqlGateway gateway, std::span<const char* const> texts);
    ~PreparedStatements();

    QSqlQuery& operator[](int which);
    // Drops the statements, so the connection can close.
    void Release();

private:
    SqlGateway m_gateway;
    std::span<const char* const> m_texts;
    std::unique_ptr<std::unique_ptr<QSqlQuery>[]> m_statements;
};

} // namespace telvora
