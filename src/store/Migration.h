#pragma once

#include <QString>

class QSqlQuery;
class TTableCursor;

// The additive column migration: a declared field that the table lacks becomes
// an added column. Nothing is ever dropped, renamed or retyped.

// Adds to the cursor's table the columns the cursor declares and the table lacks.
void AlterTable(const TTableCursor& table, QSqlQuery& query);
// The column additions for the cursor's table, one "Alter Table" line each,
// given a query whose result shows the table's columns; empty if none is needed.
QString GetAlterSql(const TTableCursor& table, const QSqlQuery& query);
