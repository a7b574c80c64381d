#pragma once

#include <QString>

#include <functional>

class QSqlDatabase;
class QSqlQuery;

// The database file and its schema. Every failure raises telvora::Error.

// Full path of the database file: Documents, "telvora", "database", "telvora.db".
// Each call creates the missing folders of the path; a failure there shows up
// only when connecting. The folders "telvora" and "database" are the owner's
// alone (0700 on unix), and an existing one is narrowed to that; the Documents
// folder keeps its mode.
QString telvoraDB();
// Makes sure the file exists (an empty file is a valid empty SQLite database),
// readable and writable by the owner alone (0600 on unix), as are its journal,
// log and shared-memory files.
void CreateDB();
// How long one statement waits for a lock held by another connection.
constexpr int BusyTimeoutMs = 5;
// Makes the file private as CreateDB does, points the connection at it and
// connects, waiting at most BusyTimeoutMs for a lock.
void OpenDB(QSqlDatabase& connection);
// Creates the four tables where they are missing.
void CreateTables(QSqlQuery& query);
// The schema version of this program.
QString GetCurrentVersion();
// Compares the recorded schema version with the current one and, when they
// differ, runs `checkTables` (the column migration) and records the current
// version. The version is written last, so a migration that failed part-way
// is retried at the next start.
void AlterTables(QSqlQuery& query, const std::function<void(QSqlQuery&)>& checkTables);
// A new record id: a random GUID in registry form, braced, upper case, 38 characters.
QString GetNewID();

// Runs one statement on the query, raising telvora::Error when the database refuses it.
void ExecSql(QSqlQuery& query, const QString& sql);
