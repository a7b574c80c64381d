#pragma once

#include <QString>

// What start-up looks at before anything writes to the database file, on a
// connection of its own that cannot write. A file it refuses raises
// telvora::Refusal and stays exactly as it was: a newer program's file is not
// downgraded, a table the program's rows do not fit is not written into, and
// a log beside the file that leaves it damaged is not made part of it.
namespace telvora::startup {

// The texts of the refusals ("%1" for each value, in order). The values come
// from the file: the version found; the table and column; the database, its
// log and what the check found.
inline constexpr const char* kNewerVersion =
    "This database was written by a newer version of Telvora (%1). Nothing was changed. "
    "Start that version, or move the file aside to begin a new one.";
inline constexpr const char* kUnwritableTable =
    "This database has a table the program cannot write to (%1). Nothing was changed. "
    "Start the version of Telvora that wrote it, or move the file aside to begin a new one.";
inline constexpr const char* kLogDoesNotFit =
    "The database %1 and the log beside it (%2) do not fit together: %3. Nothing was changed. "
    "Move the log aside to open the database as it was last saved, or move both aside to begin a new one.";

// Raises the newer-version refusal for a recorded version later than this
// program's, or one that cannot be read.
void RefuseNewerVersion(const QString& recorded);

// Inspects the file at `path` read-only: a non-empty write-ahead log or
// rollback journal beside it must leave it passing SQLite's quick_check; then
// the recorded versions and the program's tables. Raises telvora::Refusal for
// a file to leave alone, telvora::Error when the file cannot be read at all.
void CheckBeforeWriting(const QString& path);

} // namespace telvora::startup
