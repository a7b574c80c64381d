#include "store/StorageFault.h"

#include "base/Error.h"

namespace {

// SQLite's primary result codes (the low byte of an extended one).
enum : int {
    Busy = 5,
    Locked = 6,
    NoMem = 7,
    ReadOnly = 8,
    IoErr = 10,
    Corrupt = 11,
    Full = 13,
    CantOpen = 14,
    NotADb = 26,
};

} // namespace

TStorageFault StorageFaultOf(int sqliteCode)
{
    switch (sqliteCode & 0xFF) {
    case 0:
        return TStorageFault::None;
    case Busy:
    case Locked:
        return TStorageFault::Locked;
    case Full:
        return TStorageFault::Full;
    case ReadOnly:
        return TStorageFault::ReadOnly;
    case Corrupt:
    case NotADb:
        return TStorageFault::Damaged;
    case IoErr:
    case CantOpen:
    case NoMem:
        return TStorageFault::Io;
    default:
        return TStorageFault::Refused;
    }
}

TStorageFault StorageFaultOf(const telvora::Error& error)
{
    // An error without a code did not come from the database: it judged the
    // value itself, and would judge it the same way again.
    return error.code() == 0 ? TStorageFault::Refused : StorageFaultOf(error.code());
}

bool IsPassing(TStorageFault fault)
{
    // A damaged file is kept waiting as well: acknowledging a message that
    // could not be stored would lose it, and the user may repair the file.
    return fault != TStorageFault::None && fault != TStorageFault::Refused;
}

int SqliteCode(const QString& nativeErrorCode)
{
    bool ok = false;
    const int code = nativeErrorCode.toInt(&ok);
    return ok ? code : 0;
}
