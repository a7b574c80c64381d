#pragma once

#include <QByteArray>
#include <QString>

class QSqlDatabase;

// The database file. Every failure raises telvora::Error (the tables: Schema.h).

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
// The connection's page cache (SQLite's own default is 2 MB).
constexpr int PageCacheKiB = 512;
// Makes the file private as CreateDB does, inspects it read-only
// (StartupCheck.h: raises telvora::Refusal for a file to leave alone), points
// the connection at it and connects, waiting at most BusyTimeoutMs for a lock,
// with a page cache of PageCacheKiB.
void OpenDB(QSqlDatabase& connection);
// Loads the SQLite driver's plugin (Qt keeps a plugin loaded once one of its
// drivers was made), so the first connection does not wait for it. Any thread;
// the driver it makes goes at once.
void LoadSqlDriver();
// A new record id: a random GUID in registry form, braced, upper case, 38 characters.
QString GetNewID();
// Device and inode of the file, empty when it is not there: tells the file
// SQLite holds open from one that replaced it under the same name.
QByteArray FileIdentity(const QString& path);
