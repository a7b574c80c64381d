#include "store/Database.h"

#include "base/Error.h"
#include "store/DocumentsFolder.h"
#include "store/SqlGateway.h"
#include "store/StartupCheck.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

QString withSeparator(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

// The chat history and the accounts are for the user alone, not for the other
// accounts on the machine.
constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;

// Takes group and other access from a path an earlier version (or the umask)
// left open; the owner's own bits stay as they are. A path that is missing or
// not ours to change is left alone: connecting reports what matters.
void narrowToOwner(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0 && (info.st_mode & 077) != 0)
        ::chmod(native.constData(), info.st_mode & 0700);
#else
    Q_UNUSED(path);
#endif
}

// The program's own folder: created owner-only, narrowed when it already exists.
void privateFolder(const QString& path)
{
    QDir().mkdir(path, kOwnerFolder);
    narrowToOwner(path);
}

// The database file exists and is owner-only before SQLite first opens it.
// SQLite gives the journal, log and shared-memory files it creates the mode
// of the database file, so only side files left over from an earlier run
// need narrowing here.
void privateDatabaseFile(const QString& path)
{
    if (!QFile::exists(path)) {
        // NewOnly: a file that appeared in the meantime is not truncated.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerFile))
            file.close();
    }
    narrowToOwner(path);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        narrowToOwner(path + QLatin1String(suffix));
}

} // namespace

QString telvoraDB()
{
    // The Documents folder is the user's: created when missing, its mode never touched.
    const QString documents = withSeparator(telvora::DocumentsFolder());
    QDir().mkpath(documents);
    const QString program = withSeparator(documents + QStringLiteral("telvora"));
    privateFolder(program);
    const QString path = withSeparator(program + QStringLiteral("database"));
    privateFolder(path);
    return path + QStringLiteral("telvora.db");
}

void CreateDB()
{
    privateDatabaseFile(telvoraDB());
}

void OpenDB(QSqlDatabase& connection)
{
    const QString path = telvoraDB();
    // A caller that skipped CreateDB would otherwise get a file SQLite creates
    // with its default, world-readable mode.
    privateDatabaseFile(path);
    // Before this connection first reads: reading applies a log beside the
    // file, and closing it would checkpoint that log into the file.
    telvora::startup::CheckBeforeWriting(path);
    connection.setDatabaseName(path);
    // The window's thread waits this long at most for a lock another program
    // holds; what found the file busy is tried again later instead
    // (the driver's own default would freeze the window for seconds).
    connection.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!connection.open())
        throw telvora::SqlFailure(connection.lastError());
    // Write-ahead logging: one transaction per stored chat message costs an
    // append to the log instead of a rewrite of the journal, several times
    // faster, and the file stays an ordinary SQLite database. A file that is
    // not a database fails here, as any first statement would.
    QSqlQuery pragma(connection);
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
        throw telvora::SqlFailure(pragma.lastError());
    // A page cache of 512 KiB instead of SQLite's 2 MB: writes append to the
    // end of the history and its index, and reads of older pages come from
    // the system's file cache just as fast.
    if (!pragma.exec(QStringLiteral("PRAGMA cache_size=-%1").arg(PageCacheKiB)))
        throw telvora::SqlFailure(pragma.lastError());
}

void LoadSqlDriver()
{
    const QString name = QStringLiteral("telvora-startup-warmup");
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    QSqlDatabase::removeDatabase(name);
}

QString GetNewID()
{
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

QByteArray FileIdentity(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QByteArray::number(qulonglong(info.st_dev)) + ':' + QByteArray::number(qulonglong(info.st_ino));
#else
    return QFile::exists(path) ? QByteArray("1") : QByteArray();
#endif
}
