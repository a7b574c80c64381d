#include "store/StartupCheck.h"

#include "base/Error.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/SqlGateway.h"
#include "store/StorageFault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <optional>

namespace telvora::startup {

namespace {

bool nonEmpty(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.size() > 0;
}

// A connection of its own to `path`, closed and removed when this goes.
class Inspection {
public:
    Inspection(const QString& path, bool readOnly)
        : m_name(QStringLiteral("telvora-inspect-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        // Read-only, SQLite cannot checkpoint a log into the file, not even
        // when this, the last connection, closes.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs);
        if (readOnly)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        db.setConnectOptions(options);
        if (!db.open())
            throw SqlFailure(db.lastError());
    }
    ~Inspection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;

    const SqlGateway& Gateway() const { return m_gateway; }

private:
    QString m_name;
    SqlGateway m_gateway{m_name};
};

// What quick_check finds wrong with the file as the connection sees it, nothing when it is sound.
std::optional<QString> damage(const SqlGateway& gateway)
{
    try {
        QSqlQuery check = gateway.Run(QStringLiteral("PRAGMA quick_check"));
        const QString first = check.next() ? check.value(0).toString() : QString();
        if (first == QLatin1String("ok"))
            return std::nullopt;
        // The first finding is enough to tell; the whole list can be long.
        for (const QString& line : first.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (!line.startsWith(QLatin1String("***")))
                return line.simplified().left(200);
        return first.simplified().left(200);
    } catch (const Error& error) {
        // A log that turns the file into garbage fails before the check can run.
        if (StorageFaultOf(error) == TStorageFault::Damaged)
            return error.message();
        throw;
    }
}

// A rollback journal is applied by the first connection that reads, and a
// read-only one refuses to: the file and its side files are copied to a
// private folder, where the copy is rolled back and inspected instead (only a
// journal left by a killed writer costs this copy).
QString copyForRollback(const QString& path, const QTemporaryDir& folder)
{
    if (!folder.isValid())
        throw Error(QStringLiteral("no temporary folder to check %1-journal in").arg(path));
    const QString copy = folder.filePath(QStringLiteral("check.db"));
    for (const char* suffix : {"", "-journal", "-wal"}) {
        const QString from = path + QLatin1String(suffix);
        if (QFile::exists(from) && !QFile::copy(from, copy + QLatin1String(suffix)))
            throw Error(QStringLiteral("cannot copy %1 to check it").arg(from));
    }
    return copy;
}

} // namespace

void RefuseNewerVersion(const QString& recorded)
{
    const schema::VersionOrder order = schema::CompareVersions(recorded, schema::GetCurrentVersion());
    if (order == schema::VersionOrder::Newer || order == schema::VersionOrder::Unreadable)
        throw Refusal(kNewerVersion, {recorded});
}

void CheckBeforeWriting(const QString& path)
{
    // SQLite cannot tell whose log it is: a log of another profile, or a backup
    // restored beside the log of a killed run, is applied as if it belonged.
    // What it can tell is whether the file it makes of them is sound, so a log
    // that does not fit is caught by the damage it does, not by its origin.
    // A sound log of the same profile (a killed run's) passes and is applied
    // by the ordinary open that follows.
    const QString journal = path + QStringLiteral("-journal");
    const QString wal = path + QStringLiteral("-wal");
    const QString log = nonEmpty(journal) ? journal : nonEmpty(wal) ? wal : QString();
    std::optional<QTemporaryDir> copyFolder;
    if (log == journal)
        copyFolder.emplace();
    const Inspection inspection(copyFolder ? copyForRollback(path, *copyFolder) : path, !copyFolder);
    if (!log.isEmpty()) {
        if (const auto found = damage(inspection.Gateway()))
            throw Refusal(kLogDoesNotFit, {path, log, *found});
    }
    for (const QString& version : schema::RecordedVersions(inspection.Gateway()))
        RefuseNewerVersion(version);
    const QString column = schema::UnwritableColumn(inspection.Gateway());
    if (!column.isEmpty())
        throw Refusal(kUnwritableTable, {column});
}

} // namespace telvora::startup
