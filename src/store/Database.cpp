#include "store/Database.h"

#include "store/DatabaseError.h"
#include "store/DocumentsFolder.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

namespace {

const QString kLineBreak = QStringLiteral("\r\n");

QString withSeparator(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

QString errorText(const QSqlError& error)
{
    QString text = error.databaseText();
    if (text.isEmpty())
        text = error.driverText();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

// The statement texts are kept line for line, as they are stored in the file's schema.
QString statement(std::initializer_list<const char*> lines)
{
    QString sql;
    for (const char* line : lines)
        sql += QString::fromUtf8(line) + kLineBreak;
    return sql;
}

} // namespace

QString telvoraDB()
{
    QString path = withSeparator(telvora::DocumentsFolder());
    path = withSeparator(path + QStringLiteral("telvora"));
    path = withSeparator(path + QStringLiteral("database"));
    QDir().mkpath(path);
    return path + QStringLiteral("telvora.db");
}

void CreateDB()
{
    const QString path = telvoraDB();
    if (QFile::exists(path))
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.close();
}

void OpenDB(QSqlDatabase& connection)
{
    connection.setDatabaseName(telvoraDB());
    if (!connection.open())
        throw DatabaseError(errorText(connection.lastError()));
    // Write-ahead logging: one transaction per stored chat message costs an
    // append to the log instead of a rewrite of the journal, several times
    // faster, and the file stays an ordinary SQLite database. A file that is
    // not a database fails here, as any first statement would.
    QSqlQuery pragma(connection);
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
        throw DatabaseError(errorText(pragma.lastError()));
}

void ExecSql(QSqlQuery& query, const QString& sql)
{
    if (!query.exec(sql))
        throw DatabaseError(errorText(query.lastError()));
}

void CreateTables(QSqlQuery& query)
{
    const QString statements[] = {
        statement({"CREATE TABLE IF NOT EXISTS telvora ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "version VARCHAR(255)); "}),
        statement({"CREATE TABLE IF NOT EXISTS servers ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "host VARCHAR(255) NOT NULL, ",
                   "port INTEGER, ",
                   "username VARCHAR(255) NOT NULL, ",
                   "password VARCHAR(255) NOT NULL, ",
                   "description TEXT, ",
                   "enabled Integer NOT NULL, ",
                   "deleted Integer NOT NULL); "}),
        statement({"CREATE TABLE IF NOT EXISTS infos ",
                   "(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, ",
                   "info TEXT);"}),
        statement({"CREATE TABLE IF NOT EXISTS chats ",
                   "(id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, ",
                   "chatid VARCHAR(255) NOT NULL, ",
                   "text TEXT, ",
                   "inout INTEGER);"}),
    };
    for (const QString& sql : statements) {
        ExecSql(query, sql);
        query.clear();
    }
}

QString GetCurrentVersion()
{
    return QStringLiteral("1.0.0.2");
}

void AlterTables(QSqlQuery& query, const std::function<void(QSqlQuery&)>& checkTables)
{
    query.clear();
    ExecSql(query, QStringLiteral("select * from telvora"));
    QString oldVersion;
    QString id;
    if (query.first()) {
        oldVersion = query.value(QStringLiteral("version")).toString();
        id = query.value(QStringLiteral("id")).toString();
    }
    const QString current = GetCurrentVersion();
    query.finish();
    if (oldVersion == current)
        return;

    if (checkTables)
        checkTables(query);

    query.clear();
    if (oldVersion.isEmpty()) {
        query.prepare(QStringLiteral("insert into telvora (id,version) values (:id,:version);"));
        query.bindValue(QStringLiteral(":version"), current);
        query.bindValue(QStringLiteral(":id"), GetNewID());
    } else {
        query.prepare(QStringLiteral("update telvora set version = :version where id = :id;"));
        query.bindValue(QStringLiteral(":version"), current);
        query.bindValue(QStringLiteral(":id"), id);
    }
    const bool ok = query.exec();
    const QSqlError error = query.lastError();
    query.clear();
    if (!ok)
        throw DatabaseError(errorText(error));
}

QString GetNewID()
{
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}
