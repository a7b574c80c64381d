#pragma once

#include <QString>

namespace telvora {
class Error;
}

// What kind of trouble the database file is in, judged by SQLite's result code
// that telvora::Error carries. The kinds the user can act on are told apart
// (another program holds the lock, the disk is full, the file cannot be
// written, the file is damaged); each of them passes once the cause is gone,
// so a message that met one is kept and filed again later. `Refused` is a
// refusal of that one row (a constraint, a value too big): trying again would
// only be refused again. `Missing`: the file was deleted or replaced while
// open (found by looking at the file, not by SQLite, which goes on writing
// into the deleted one).
enum class TStorageFault { None, Locked, Full, ReadOnly, Damaged, Io, Missing, Refused };

TStorageFault StorageFaultOf(int sqliteCode);
TStorageFault StorageFaultOf(const telvora::Error& error);
// Whether a later attempt may succeed.
bool IsPassing(TStorageFault fault);
// The driver's native error code as a number (SQLite's result code), 0 when it has none.
int SqliteCode(const QString& nativeErrorCode);
