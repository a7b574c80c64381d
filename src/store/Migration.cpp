/*
 * Adds to a cursor's table, as new columns, the declared fields the table lacks, comparing names
 * without regard to case.
 */
#include "store/Migration.h"

#include "store/Database.h"
#include "base/Error.h"
#include "store/FieldDef.h"
#include "store/TableCursor.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

QString GetAlterSql(const TTableCursor& table, const QSqlQuery& query)
{
    const QSqlRecord columns = query.record();
    QString sql;
    for (const TFieldDef& field : table.Fields()) {
        bool present = false;
        for (int i = 0; i < columns.count() && !present; ++i)
            present = columns.fieldName(i).compare(field.Name, Qt::CaseInsensitive) == 0;
        if (present)
            continue;
        // Each missing field gives one line ending in "\r\n", the separator AlterTable splits on.
        sql += QStringLiteral("Alter Table ") + table.TableName() + QStringLiteral(" Add column ") + field.Name
            + QStringLiteral(" ") + SqlFieldDef(field) + QStringLiteral(";") + QStringLiteral("\r\n");
    }
    return sql;
}

void AlterTable(const TTableCursor& table, QSqlQuery& query)
{
    query.clear();
    // The result's record names the table's columns even when the table has no rows.
    ExecSql(query, QStringLiteral(" select * from ") + table.TableName() + QStringLiteral(";"));
    const QString additions = GetAlterSql(table, query);
    if (additions.trimmed().isEmpty())
        return;
    // Ends the select before the table is altered.
    query.finish();
    // SQLite takes one statement per execution; the lines run in order, and
    // each added column stays even if a later line fails.
    for (const QString& line : additions.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        ExecSql(query, line);
}
