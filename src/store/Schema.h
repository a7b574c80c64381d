#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QSqlQuery;
class TTableCursor;

namespace telvora {
class SqlGateway;
}

// Every table definition and migration of the database file, in one place.
// The original tables, their statements and the column migration are kept
// exactly as they have always been; the program's own tables beside them are created with
// IF NOT EXISTS, each at the moment its owner first needs it. Every failure
// raises telvora::Error with SQLite's result code.
namespace telvora::schema {

// Creates the four original tables where they are missing, then the outbox's.
void CreateTables(const SqlGateway& gateway);
// The schema version of this program.
QString GetCurrentVersion();
// How a recorded schema version stands to this program's. `Unreadable`: not
// numbers separated by dots, so nothing can be said of it; it is treated as Newer.
enum class VersionOrder { Older, Same, Newer, Unreadable };
// Compares dotted numbers part by part, a missing part counting as 0
// ("1.0" is older than "1.0.0.2", "1.0.0.2.0" the same). An empty text (a file
// that records none) is Older.
VersionOrder CompareVersions(const QString& recorded, const QString& current);
// Every version the `telvora` table records, empty when it has none (or no table).
QStringList RecordedVersions(const SqlGateway& gateway);
// The first column of the program's tables that the program's rows cannot fill:
// one it does not know that is NOT NULL without a default, as "chats: column X";
// empty when every table takes the program's rows. Reads only.
QString UnwritableColumn(const SqlGateway& gateway);

// Compares the recorded schema version with the current one and, when they
// differ, runs `checkTables` (the column migration) and records the current
// version. The version is written last, so a migration that failed part-way
// is retried at the next start. A version later than this program's (or one
// that cannot be read) raises telvora::Refusal and writes nothing: a file is never
// downgraded.
void AlterTables(const SqlGateway& gateway, const std::function<void()>& checkTables);
// The additive column migration: adds to the cursor's table the columns the
// cursor declares and the table lacks. Nothing is ever dropped, renamed or retyped.
void AlterTable(const TTableCursor& table, const SqlGateway& gateway);
// The column additions for the cursor's table, one "Alter Table" line each,
// given a query whose result shows the table's columns; empty if none is needed.
QString GetAlterSql(const TTableCursor& table, const QSqlQuery& query);
// The history's lookup indexes; after the migration, which adds `guid`.
void CreateHistoryIndexes(const SqlGateway& gateway);

// `chatreads` and `settings`. A `chatreads` made now marks every chat the
// history holds as read, so an existing history does not arrive as unread.
void CreateReadState(const SqlGateway& gateway);
// "with recursive chat(id) as (…) ": every chat id of the history, one probe of
// the (chatid, id) index per chat instead of a read of every row.
QString WithDistinctChats();
// Every chat id the history holds a message of, through WithDistinctChats.
QSet<QString> DistinctChats(const SqlGateway& gateway);
// `known_lists`, `known_infos`, `known_chats`: what each account last received (KnownLists.h).
void CreateKnownLists(const SqlGateway& gateway);
// `tls_settings`, made by the first write of an account's TLS settings.
void CreateTlsSettings(const SqlGateway& gateway);

// The history's full-text index (`chats_search` and `chats_search_state`,
// see SearchIndex.h for how they are used).
namespace search {
// Whether the SQLite library has FTS5 (asked of the library itself).
bool Available(const SqlGateway& gateway);
// Whether an index of another definition (one that kept its own copy of the texts) is in the file.
bool Outdated(const SqlGateway& gateway);
// Drops the index's triggers.
void DropTriggers(const SqlGateway& gateway);
// Drops the triggers, the index and its state.
void Drop(const SqlGateway& gateway);
void CreateState(const SqlGateway& gateway);
bool HasIndex(const SqlGateway& gateway);
void DropIndex(const SqlGateway& gateway);
// A new, empty index whose state says that every row stored so far waits for the fill.
void CreateIndex(const SqlGateway& gateway);
void CreateTriggers(const SqlGateway& gateway);
// The index's list of its words for this connection only; false when the library lacks it.
bool CreateVocabulary(const SqlGateway& gateway);
} // namespace search

} // namespace telvora::schema
